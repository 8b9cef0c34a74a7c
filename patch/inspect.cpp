#include "inspect.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "compactcodec.h"
#include "crc.h"
#include "entrychain.h"
#include "files.h"
#include "fixmessages.h"
#include "fixtranscript.h"
#include "frame.h"
#include "listing.h"
#include "lumfix.h"
#include "patchreading.h"

namespace lumfix {

namespace {

namespace compact = lum::compact;

struct Listed {
  uint32_t number;
  lum::EntryHeader header;
  int64_t newsize;  // known for a compact entry (its payload header), else -1
};

// Opens the patch file and checks it as a pass of lumfix does: *count is its
// entry count, run.patchfilelength the end of its whole entries. `strict`
// (--test): an interrupted append fails too.
bool OpenPatchFile(Run& run, bool strict, uint32_t* count, uint32_t* total) {
  run.patchfile = fopen(run.patchfilename, "rbe");
  if (run.patchfile == nullptr) return Fail(run, message::OpenFailed, run.patchfilename);
  if (!lum::IsRegularFile(run.patchfile)) return Fail(run, message::NotRegularFile, run.patchfilename);
  if (!LockPatchFile(run) || !Measure(run, run.patchfile, run.patchfilename, &run.patchfilelength)) return false;
  lum::PatchHeader header;
  const size_t got = lum::ReadPatchHeader(run.patchfile, &header);
  if (!ValidateMagic(run, header, got) || !Checksum(run, run.patchfile, total)) return false;
  *count = header.entrycount;
  if (*total == header.checksum) return true;
  lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), run.patchfilelength);
  const int64_t chainend = lum::InterruptedAppendEnd(bytes, lum::TotalChecksum::Wrong);
  if (bytes.failed) return Fail(run, message::ReadFailed);
  if (chainend < 0) return Fail(run, message::PatchFileCorrupt, run.patchfilename);
  if (strict) return Fail(run, message::InterruptedAppend, run.patchfilename);
  run.patchfilelength = chainend;
  return true;
}

// A compact entry's payload header (*header) and its check against the
// entry, as the decoder checks it before it decodes.
compact::Fault ReadPayloadHeader(Run& run, int64_t offset, const lum::EntryHeader& entry,
                                 compact::PayloadHeader* header) {
  if (!compact::HasPayloadHeader(entry.patchsize)) return compact::Fault::EntryTooShort;
  unsigned char raw[compact::PayloadHeaderSize];
  const compact::Reader reader = compact::FileReader(fileno(run.patchfile), run.patchfilelength);
  const compact::Fault read = compact::ReadBytes(reader, offset + lum::EntryHeaderSize, raw, sizeof raw);
  if (read != compact::Fault::None) return read;
  *header = compact::GetPayloadHeader(raw);
  return compact::CheckPayloadHeader(*header, entry.patchsize, entry.blocks, uint64_t(lum::MaxFileLength));
}

// The message of a payload header's fault.
bool FailPayloadHeader(Run& run, compact::Fault fault) {
  switch (fault) {
    case compact::Fault::ReadFailed: return Fail(run, message::ReadFailedIn, run.patchfilename);
    case compact::Fault::BeyondFile: return Fail(run, message::PatchFileTooShort);
    case compact::Fault::UnknownCodec: return Fail(run, message::UnknownCompression, run.patchfilename);
    case compact::Fault::NewFileTooLarge: return Fail(run, message::NewFileTooLarge, run.patchfilename);
    case compact::Fault::EntryTooShort:
    case compact::Fault::ReservedSet: return Fail(run, message::BadEntryHeader, run.patchfilename);
    default: return Fail(run, message::SizesDisagree, run.patchfilename);
  }
}

// Hands the entries of the chain to `each`, in order (a false return ends
// the walk, as a success). `strict` (--test): every entry lies wholly in the
// file with a coding this reader knows, a compact entry's payload header
// agrees with it, and the chain ends where the file does.
bool WalkEntries(Run& run, uint32_t count, bool strict, const std::function<bool(const Listed&)>& each) {
  lum::PatchBytes bytes = lum::FileBytes(fileno(run.patchfile), run.patchfilelength);
  lum::EntryChain chain = lum::FirstEntry(count);
  for (; chain.number != 0;) {
    Listed listed{chain.number, {}, -1};
    if (!lum::ReadEntryHeader(bytes, chain.entry, true, &listed.header))
      return Fail(run, bytes.failed ? message::ReadFailed : message::PatchFileTooShort);
    const lum::EntryHeader& entry = listed.header;
    const bool compactentry = run.compactentries && entry.type == compact::CompactEntryType;
    if (compactentry && lum::IsWholeEntry(chain.entry, entry.patchsize, run.patchfilelength)) {
      compact::PayloadHeader payload;
      const compact::Fault fault = ReadPayloadHeader(run, chain.entry, entry, &payload);
      if (fault == compact::Fault::None) listed.newsize = payload.newsize;
      if (fault != compact::Fault::None && strict) return FailPayloadHeader(run, fault);
    }
    if (strict) {
      if (!lum::IsWholeEntry(chain.entry, entry.patchsize, run.patchfilelength))
        return Fail(run, message::PatchFileTooShort);
      if (!compactentry && (entry.type < 1 || entry.type > 4)) return Fail(run, message::UnknownBlockCoding);
    }
    if (!each(listed)) return true;
    lum::NextEntry(chain, entry.patchsize);
  }
  if (strict && chain.entry != run.patchfilelength) return Fail(run, message::BytesBehindLastEntry, run.patchfilename);
  return true;
}

// The table, row by row as the chain is walked, as lumdelta prints it.
bool List(Run& run, const EntryVisitor& visit) {
  uint32_t count, total;
  if (!OpenPatchFile(run, false, &count, &total)) return false;
  if (visit) return WalkEntries(run, count, false, [&](const Listed& e) { return visit(e.number, e.header) == 0; });
  lum::ListingHeader(*run.output, run.patchfilename, count);
  return WalkEntries(run, count, false, [&](const Listed& e) {
    lum::ListingRow(*run.output, e.header);
    return true;
  });
}

bool Test(Run& run) {
  uint32_t count, total;
  if (!OpenPatchFile(run, true, &count, &total) ||
      !WalkEntries(run, count, true, [](const Listed&) { return true; }))
    return false;
  transcript::Intact(*run.output, run.patchfilename, run.compactentries ? "LDX3" : "LDX2", count, total);
  return true;
}

// The entry RECURSIVE takes next for a new file of checksum `crc` (and of
// `size` bytes, when known): the first in chain order whose old file has that
// checksum and, where the size is known, that size. Found through the
// entries sorted by old checksum, size and order, so that a chain through a
// file of many crafted entries costs no more than sorting them.
class ChainIndex {
 public:
  explicit ChainIndex(const std::vector<Listed>& entries) : entries_(entries) {
    for (uint32_t i = 0; i < entries.size(); i++)
      keys_.push_back({entries[i].header.CRCold, entries[i].header.filesize, i});
    std::sort(keys_.begin(), keys_.end());
    // The first entry in chain order of each checksum, at every key of it.
    firstofcrc_.resize(keys_.size());
    for (size_t k = 0; k < keys_.size(); k++) {
      const bool starts = k == 0 || keys_[k - 1].crc != keys_[k].crc;
      firstofcrc_[k] = starts ? keys_[k].index : std::min(firstofcrc_[k - 1], keys_[k].index);
    }
    for (size_t k = keys_.size(); k-- > 1;)
      if (keys_[k - 1].crc == keys_[k].crc) firstofcrc_[k - 1] = firstofcrc_[k];
  }

  const Listed* Next(uint32_t crc, int64_t size) const {
    const Key want{crc, size < 0 ? 0u : uint32_t(size), 0};
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), want);
    if (at == keys_.end() || at->crc != crc) return nullptr;
    if (size < 0) return &entries_[firstofcrc_[size_t(at - keys_.begin())]];
    return int64_t(at->size) == size ? &entries_[at->index] : nullptr;
  }

 private:
  struct Key {
    uint32_t crc, size, index;
    bool operator<(const Key& o) const {
      return crc != o.crc ? crc < o.crc : size != o.size ? size < o.size : index < o.index;
    }
  };
  const std::vector<Listed>& entries_;
  std::vector<Key> keys_;
  std::vector<uint32_t> firstofcrc_;
};

bool Which(Run& run) {
  uint32_t count, total, oldcrc;
  std::vector<Listed> entries;
  if (!OpenPatchFile(run, false, &count, &total)) return false;
  run.oldfile = fopen(run.oldfilename, "rbe");
  if (run.oldfile == nullptr) return Fail(run, message::OpenFailed, run.oldfilename);
  if (!lum::IsRegularFile(run.oldfile)) return Fail(run, message::NotRegularFile, run.oldfilename);
  const auto keep = [&entries](const Listed& e) {
    entries.push_back(e);
    return true;
  };
  if (!Measure(run, run.oldfile, run.oldfilename, &run.oldfilelength) || !Checksum(run, run.oldfile, &oldcrc) ||
      !WalkEntries(run, count, false, keep))
    return false;
  const Listed* taken = nullptr;
  for (const Listed& e : entries)
    if (lum::IsEntryFor(e.header, run.oldfilelength, oldcrc)) {
      taken = &e;
      break;
    }
  if (taken == nullptr) return Fail(run, message::NoMatchingEntry);
  transcript::Takes(*run.output, run.oldfilename, run.oldfilelength, oldcrc, taken->number);
  lum::ListingRow(*run.output, taken->header);
  // The chain RECURSIVE walks, by the new files' checksums; it ends where no
  // entry takes a new file, or where it comes back to an entry.
  const ChainIndex index(entries);
  std::vector<bool> seen(entries.size() + 1, false);
  std::vector<uint32_t> chain;
  bool circular = false;
  for (const Listed* e = taken; e != nullptr; e = index.Next(e->header.CRCnew, e->newsize)) {
    if (seen[e->number]) {
      circular = true;
      chain.push_back(e->number);
      break;
    }
    seen[e->number] = true;
    chain.push_back(e->number);
  }
  transcript::RecursiveChain(*run.output, chain.data(), chain.size(), circular);
  return true;
}

}  // namespace

lum::Status Inspect(Inspection what, const char* oldname, const char* patchname, lum::Output& out,
                    std::string* printed, lum::Outcome* outcome, const EntryVisitor& visit) {
  return Drive(oldname, patchname, nullptr, Options(), out, printed, outcome, [&](Run& run) {
    const bool done = what == Inspection::List ? List(run, visit) : what == Inspection::Test ? Test(run) : Which(run);
    if (done) lum::CheckOutput(*run.output, run.failure);
  });
}

}  // namespace lumfix
