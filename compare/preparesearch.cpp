#include "preparesearch.h"

#include <thread>

#include "findcompact.h"
#include "format.h"
#include "run.h"
#include "transcript.h"

namespace lumdelta {

namespace {

// What the run says about the lists of both files (None for the patch file
// when there is none); an old file without lists leaves MODE 3 and its scan.
void SayLists(Run& run, ListsBuilt oldlists, ListsBuilt patchlists) {
  if (oldlists != ListsBuilt::None) transcript::Sorting(*run.output, run.oldfilename);
  if (oldlists == ListsBuilt::ByteKeys) transcript::Notice(*run.output, transcript::SearchNotice::OldFileByteLists);
  if (oldlists == ListsBuilt::None) {
    transcript::Notice(*run.output, transcript::SearchNotice::OldFileNoLists);
    run.coding = Coding::Type3;
  }
  if (run.sources.patchfile.length <= 0) return;
  if (patchlists != ListsBuilt::None) transcript::Sorting(*run.output, run.patchfilename);
  if (patchlists == ListsBuilt::ByteKeys)
    transcript::Notice(*run.output, transcript::SearchNotice::PatchFileByteLists);
  if (patchlists == ListsBuilt::None) transcript::Notice(*run.output, transcript::SearchNotice::PatchFileNoLists);
}

// A patch file shorter than its header has nothing to list; its validation
// ends the run later.
int32_t PatchPositions(const Run& run) { return run.sources.patchfile.length - lum::PatchHeaderSize; }

// The position lists of both files.
void BuildLists(Run& run) {
  const Image& old = run.sources.oldfile;
  const Image& patch = run.sources.patchfile;
  const ListsBuilt oldlists = BuildFileLists(run.lists.oldfile, old.bytes, 0, old.length);
  run.sources.lists = &run.lists;
  const ListsBuilt patchlists = patch.length > 0 ? BuildFileLists(run.lists.patchfile, patch.bytes,
                                                                  lum::PatchHeaderSize, PatchPositions(run))
                                                 : ListsBuilt::None;
  SayLists(run, oldlists, patchlists);
}

// Bytes of the index's text: the old file, and the patch file behind its
// header when the index holds it.
int64_t TextLength(const Run& run, bool withpatch) {
  const Image& patch = run.sources.patchfile;
  return int64_t(run.sources.oldfile.length) +
         (withpatch && patch.length > lum::PatchHeaderSize ? patch.length - lum::PatchHeaderSize : 0);
}

// The index's full form when the process can have what it takes, else its
// compact form, which answers the same in less memory.
IndexForm FittingForm(const Run& run, bool withpatch) {
  return FittingIndexForm(TextLength(run, withpatch), run.sources.tuning.memorybudget);
}

// Below this many bytes of text, the wavelet matrix is built only on demand:
// measured on pairs of up to a few MB, the large intervals that the passes ask
// cost less to scan than the matrix to build.
constexpr int64_t MatrixOnDemandBelow = int64_t(4) << 20;

// When the wavelet matrix is built: on demand for small texts, unless the
// coding varies its passes (whose many questions need it anyway); else first.
// On a thread of its own unless the run keeps to one thread, and for large
// texts only for the codings whose passes take more memory than its working
// arrays (the optimiser's).
MatrixBuild MatrixWhen(const Run& run, bool withpatch) {
  const bool threads = run.sources.tuning.passthreads != 1 && std::thread::hardware_concurrency() > 1;
  if (TextLength(run, withpatch) < MatrixOnDemandBelow && InfoOf(run.coding).spread <= 0)
    return threads ? MatrixBuild::OnDemandBeside : MatrixBuild::OnDemand;
  const bool beside = threads && Optimised(run.coding);
  return beside ? MatrixBuild::Beside : MatrixBuild::First;
}

bool BuildIndex(Run& run, bool withpatch) {
  if (!BuildSearchIndex(run.index, run.sources.oldfile, run.sources.patchfile, withpatch, FittingForm(run, withpatch),
                        MatrixWhen(run, withpatch)))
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
  // Type 3 answers from the window's region (regionsearch.h), which needs
  // neither index nor lists; up to its list limit it says what lists the
  // memory would give. The index is built only if its walks there turn out
  // long.
  if (coding.search == SearchScope::OldFile) {
    run.sources.lateindex = &run.index;
    if (coding.listlimit > 0 && run.sources.oldfile.length > coding.listlimit) return;
#ifdef LUM_CHECK_SEARCH
    // The lists themselves, so that every answer can be compared with their walk.
    BuildLists(run);
#else
    SayLists(run, ListsThatFit(run.sources.oldfile.length),
             run.sources.patchfile.length > 0 ? ListsThatFit(PatchPositions(run)) : ListsBuilt::None);
#endif
    return;
  }
  const bool withpatch = coding.search == SearchScope::OldAndPatchFile;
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
  // The lines the lists print when every allocation is granted.
  SayLists(run, ListsBuilt::PairKeys, PatchPositions(run) >= 0 ? ListsBuilt::PairKeys : ListsBuilt::None);
#endif
}

}  // namespace lumdelta
