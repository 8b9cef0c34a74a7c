#include "search.h"

#include <thread>

#include "findcompact.h"
#include "format.h"
#include "memory.h"
#include "run.h"
#include "transcript.h"

namespace lumdelta {

namespace {

// The position lists of both files, with what the run says about them; an
// old file without lists leaves MODE 3 and its scan.
void BuildLists(Run& run) {
  const Image& old = run.sources.oldfile;
  const Image& patch = run.sources.patchfile;
  const ListsBuilt oldlists = BuildFileLists(run.lists.oldfile, old.bytes, 0, old.length);
  if (oldlists != ListsBuilt::None) transcript::Sorting(*run.output, run.oldfilename);
  if (oldlists == ListsBuilt::ByteKeys) transcript::Notice(*run.output, transcript::SearchNotice::OldFileByteLists);
  if (oldlists == ListsBuilt::None) {
    transcript::Notice(*run.output, transcript::SearchNotice::OldFileNoLists);
    run.coding = Coding::Type3;
  }
  run.sources.lists = &run.lists;
  if (patch.length <= 0) return;
  // A patch file shorter than its header has nothing to list; its validation
  // ends the run later.
  const ListsBuilt patchlists =
      BuildFileLists(run.lists.patchfile, patch.bytes, lum::PatchHeaderSize, patch.length - lum::PatchHeaderSize);
  if (patchlists != ListsBuilt::None) transcript::Sorting(*run.output, run.patchfilename);
  if (patchlists == ListsBuilt::ByteKeys)
    transcript::Notice(*run.output, transcript::SearchNotice::PatchFileByteLists);
  if (patchlists == ListsBuilt::None) transcript::Notice(*run.output, transcript::SearchNotice::PatchFileNoLists);
}

// The index's full form when the process can have what it takes, else its
// compact form, which answers the same in less memory.
IndexForm FittingForm(const Run& run, bool withpatch) {
  const Image& patch = run.sources.patchfile;
  const int64_t n =
      int64_t(run.sources.oldfile.length) + (withpatch && patch.length > lum::PatchHeaderSize ? patch.length - lum::PatchHeaderSize : 0);
  const int64_t budget =
      run.sources.tuning.memorybudget != 0 ? run.sources.tuning.memorybudget : lum::AvailableMemory();
  return budget < 0 || IndexMemory(IndexForm::Full, n) <= budget ? IndexForm::Full : IndexForm::Compact;
}

// Whether the wavelet matrix is built on a thread of its own, beside the LCP
// array and the first questions: for the codings whose passes take more
// memory than its working arrays (the optimiser's and type 3's), unless the
// run keeps to one thread.
bool SideBySide(const Run& run) {
  return (Optimised(run.coding) || run.coding == Coding::Type3) && run.sources.tuning.passthreads != 1 &&
         std::thread::hardware_concurrency() > 1;
}

bool BuildIndex(Run& run, bool withpatch) {
  if (!BuildSearchIndex(run.index, run.sources.oldfile, run.sources.patchfile, withpatch, FittingForm(run, withpatch),
                        SideBySide(run)))
    return false;
  run.sources.index = &run.index;
  return true;
}

}  // namespace

void PrepareSearch(Run& run) {
  const CodingInfo& coding = InfoOf(run.coding);
  if (coding.search == SearchScope::None) return;
  // Compact entries copy from the old file only, and need its index; without
  // one the encoder fails the run for want of memory.
  if (coding.search == SearchScope::OldFileIndexed) {
    if (BuildCompactIndex(run.index, run.sources.oldfile)) {
      run.sources.index = &run.index;
      transcript::Sorting(*run.output, run.oldfilename);
    }
    return;
  }
  const bool withpatch = coding.search == SearchScope::OldAndPatchFile;
  // Above its list limit a coding searches without lists, and says nothing.
  if (coding.listlimit > 0 && run.sources.oldfile.length > coding.listlimit) {
    BuildIndex(run, false);
    return;
  }
#ifdef LUM_CHECK_SEARCH
  // Both ways, so that every answer can be compared.
  BuildLists(run);
  const FileLists& old = run.lists.oldfile;
  if (old.pairheads != nullptr || old.byteheads != nullptr)
    BuildIndex(run, withpatch && (run.lists.patchfile.pairheads != nullptr || run.lists.patchfile.byteheads != nullptr));
#else
  // The patch file has lists when it holds its header.
  const bool patchlists = run.sources.patchfile.length >= lum::PatchHeaderSize;
  if (!BuildIndex(run, withpatch && patchlists)) {
    BuildLists(run);
    return;
  }
  // The same lines as the lists print, with every allocation granted.
  transcript::Sorting(*run.output, run.oldfilename);
  if (run.sources.patchfile.length <= 0) return;
  if (patchlists)
    transcript::Sorting(*run.output, run.patchfilename);
  else
    transcript::Notice(*run.output, transcript::SearchNotice::PatchFileNoLists);
#endif
}

}  // namespace lumdelta
