#include "optimiser.h"

#include "encode1.h"
#include "encode2.h"
#include "encode3.h"
#include "encode4.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "lumdelta.h"
#include "match.h"

namespace lumdelta {

namespace {

void RunEncoder(uint32_t type, BlockData& record) {
  switch (type) {
    case 1: SearchPatches1(record, record.file); break;
    case 2: SearchPatches2(record, record.file); break;
    case 3: SearchPatches3(record, record.file); break;
    default: SearchPatches4(record, record.file); break;
  }
}

void CloseTemporary(FILE*& file) {
  if (file != nullptr) fclose(file);
  file = nullptr;
}

// Appends the first size - 20 bytes of the kept temporary file to the patch file.
void CopyKeptStream(FILE* patchfile) {
  if (fseeko(BlockDataA.file, 0, SEEK_SET) != 0) CloseAndExit("Error while reading temporary file", 15, true);
  int64_t count = BlockDataA.size - lum::EntryFieldsAfterSize;
  while (count > 0) {
    const size_t n = count < int64_t(lum::bufsize) ? size_t(count) : size_t(lum::bufsize);
    if (fread(lum::buffer, 1, n, BlockDataA.file) != n) CloseAndExit("Error while reading temporary file", 15, true);
    if (fwrite(lum::buffer, 1, n, patchfile) != n) {
      printf("Error while writing %s\n", patchfilename);
      CloseAndExit(nullptr, 15, true);
    }
    count -= int64_t(n);
  }
}

}  // namespace

uint32_t Optimise(bool deep, bool verbose, FILE* patchfile) {
  BlockDataA.size = 0;
  const int32_t lowest = deep ? -1 : 0, highest = deep ? 1 : 0;
  bool stop = false;
  for (uint32_t type = 1; type <= 4 && !stop; type++) {
    for (int32_t vary = lowest; vary <= highest && !stop; vary++) {
      MinBlock1 = 3 + vary;
      MinBlock3 = 10 + vary;
      if (deep)
        printf("\r\x1b[1A\x1b[K Pass %2d of %2d\n", int(3 * (type - 1) + uint32_t(vary + 2)), 12);
      else
        printf("\r\x1b[1A\x1b[K Pass %d of %d\n", int(type), 4);
      LastBlockix = -1;  // a match found for another coding must not be reused

      BlockDataB.size = lum::EntryFieldsAfterSize;
      BlockDataB.blocks = 0;
      BlockDataB.mode = type;
      BlockDataB.file = lum::OpenTempFile();
      if (BlockDataB.file == nullptr) CloseAndExit("Cannot open temporary file.", 15, true);
      BlockDataB.vary = vary;
      RunEncoder(type, BlockDataB);

      if (BlockDataA.size == 0) {
        BlockDataA = BlockDataB;
      } else if (BlockDataB.size < BlockDataA.size) {
        CloseTemporary(BlockDataA.file);
        BlockDataA = BlockDataB;
      } else {
        CloseTemporary(BlockDataB.file);
      }
      BlockDataB.file = nullptr;  // owned by BlockDataA now, or closed
      if (verbose) printf("\r\x1b[1A\x1b[14C%8ld\n\n", long(BlockDataB.size));
      if (BlockDataA.identical == 1) {
        if (verbose) printf("\x1b[1A Oldfile and newfile are identical.\n\n");
        stop = true;
      }
    }
  }
  if (verbose && deep) printf("\x1b[1A Best result with MODE %ld VARY %d.\n\n", long(BlockDataA.mode), int(BlockDataA.vary));
  CopyKeptStream(patchfile);
  return BlockDataA.mode;
}

}  // namespace lumdelta
