#include "patchreading.h"

#include "crc.h"
#include "entrychain.h"
#include "files.h"
#include "fixmessages.h"
#include "fixtranscript.h"
#include "format.h"
#include "version.h"

namespace lumfix {

bool FindVersionText(Run& run, FILE* file, const char** text) {
  *text = nullptr;
  if (run.options.noversion) return true;
  if (!lum::FindVersion(file, text)) return Fail(run, message::ReadFailed);
  return true;
}

bool Checksum(Run& run, FILE* file, uint32_t* crc) {
  if (!lum::CRC(file, crc)) return Fail(run, message::ReadFailed);
  return true;
}

bool Measure(Run& run, FILE* file, const char* name, int64_t* size) {
  switch (lum::MeasureInput(file, size)) {
    case lum::InputSize::Measured: return true;
    case lum::InputSize::TooLarge: return Fail(run, message::FileTooLarge, name);
    default: return Fail(run, message::SeekFailed, name);
  }
}

// `got` is the number of header bytes the file has. Sets run.compactentries
// for an "LDX3" file.
bool ValidateMagic(Run& run, const lum::PatchHeader& header, size_t got) {
  const unsigned char* magic = header.magic;
  const lum::Format format = got < 4 ? lum::Format::NotAPatchFile : lum::FormatOf(magic);
  run.compactentries = format == lum::Format::LDX3;
  if (format == lum::Format::LDX2 || format == lum::Format::LDX3) return true;
  if (format == lum::Format::NotAPatchFile) return Fail(run, message::NotAPatchFile, run.patchfilename);
  // The version is the fourth byte itself where no earlier one is known.
  const char version[2] = {char(magic[3]), 0};
  Fail(run, message::FormatNotSupported, magic[3] == '0' ? "1.4" : magic[3] == '1' ? "1.6" : version);
  // A fourth byte of 0 is printed too, as the byte it is; no C string carries it.
  if (magic[3] == 0) run.failure.printed.insert(run.failure.printed.size() - 1, 1, '\0');
  return false;
}

// A pass reads the patch file under a shared lock, so it never sees the half
// of an entry that lumdelta is appending; lumdelta waits in turn.
bool LockPatchFile(Run& run) {
  const bool locked = lum::LockWaiting(fileno(run.patchfile), false, [&run] {
    if (!run.options.quiet && !run.saidwaiting) transcript::Waiting(*run.output, run.patchfilename);
    run.saidwaiting = true;
    return lum::CheckOutput(*run.output, run.failure);
  });
  // After a failed output the failure recorded is that one.
  return locked || Fail(run, message::LockFailed, run.patchfilename);
}

// Walks the entry chain to the entry whose filesize and CRCold match the old
// file, and sets *number to it and *offset to where it starts, with *entry
// read whole and the patch file positioned at its block stream; 0 when no
// entry matches. Only the entry looked at must lie in the file (an entry
// shorter than its header is walked over); every step moves forward and reads
// whole fields, so the walk is bounded by the patch file's size: the number is
// at most (patchfilelength - 12) / 4.
bool SelectEntry(Run& run, uint32_t entrycount, uint32_t oldcrc, lum::EntryHeader* entry, uint32_t* number,
                 int64_t* offset) {
  lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), run.patchfilelength);
  *number = 0;
  const auto unreadable = [&] { return Fail(run, bytes.failed ? message::ReadFailed : message::PatchFileTooShort); };
  for (lum::EntryChain chain = lum::FirstEntry(entrycount); chain.number != 0;) {
    if (!lum::ReadEntryHeader(bytes, chain.entry, false, entry)) return unreadable();
    if (lum::IsEntryFor(*entry, run.oldfilelength, oldcrc)) {
      if (!lum::ReadEntryHeader(bytes, chain.entry, true, entry)) return unreadable();
      if (fseeko(run.patchfile, chain.entry + lum::EntryHeaderSize, SEEK_SET) != 0)
        return Fail(run, message::PatchFileTooShort);
      *number = chain.number;
      *offset = chain.entry;
      return true;
    }
    lum::NextEntry(chain, entry->patchsize);
  }
  return true;
}

}  // namespace lumfix
