/*
 * Prints the entry table as text through Print; heads and rows share fixed column widths, so a
 * change to one needs the other.
 */
#include "listing.h"

namespace lum {

void ListingHeader(Output& out, const char* patchname, uint32_t entries) {
  Print(out, " File %s contains patches for %ld file%s.\n", patchname, long(entries), entries == 1 ? "" : "s");
  ColumnHeads(out);
}

void ColumnHeads(Output& out) { Print(out, " filesize |   CRCold |   CRCnew | type | patchsize |  blocks\n"); }

void ListingRow(Output& out, const EntryHeader& entry) {
  // The mask drops the top bit of blocks: 0x80000005 prints as 5.
  Print(out, "%9ld | %08lx | %08lx |%5ld |%10ld |%8lu\n", long(entry.filesize),
        static_cast<unsigned long>(entry.CRCold), static_cast<unsigned long>(entry.CRCnew), long(entry.type),
        long(entry.patchsize), static_cast<unsigned long>(entry.blocks & 0x7fffffff));
}

}  // namespace lum
