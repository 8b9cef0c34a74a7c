// Fuzz target: lumdelta's search index against its list walks.
//
// Contract: for any old file, new file and patch file bytes, every question a
// finder can be asked (types 1, 2 and 4 with MinBlock1 from VARY -3 to +5,
// type 3 with MinBlock3 likewise, and both from VARY 110 to 118, relative
// bases anywhere in the old and the patch file) gets the same answer from the
// index as from the list walks: the same acceptance, and the same length,
// position and cost. Each question is answered under the default tuning and
// under one that sends it down the heavy ways.
//
// Input: byte 0 picks the relative-base pattern and whether a patch file is
// used; bytes 1-2 the old file's length (big-endian, clipped), bytes 3-4 the
// patch file's; then old, patch and new file bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bigendian.h"
#include "fuzz_support.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "lumdelta.h"
#include "pass.h"
#include "searchblock1.h"
#include "searchblock3.h"

namespace {

unsigned char* Image(const uint8_t* data, size_t size) {
  auto* image = static_cast<unsigned char*>(malloc(size + 1));
  if (image == nullptr) abort();
  if (size != 0) memcpy(image, data, size);
  image[size] = 0;
  return image;
}

bool Agree(bool walk, const lumdelta::MatchInfo& walked, bool index, const lumdelta::MatchInfo& found) {
  return walk == index &&
         (!walk || (walked.length == found.length && walked.position == found.position && walked.cost == found.cost));
}

// Asks one question both ways, under both tunings; aborts on a difference.
void Ask(lumdelta::Run& state, const lumdelta::FinderQuestion& q) {
  lumdelta::Pass pass;
  lumdelta::ResetPass(pass, state, q.minblock, q.minblock);
  pass.newix = q.newix;
  pass.relativstart = q.relativstart;
  lumdelta::MatchInfo walked{};
  const bool walk = q.type == 3 ? lumdelta::WalkWindow3(pass, &walked) && walked.length >= q.minblock
                                : lumdelta::WalkLists1(pass, q.type, &walked) &&
                                      walked.length - walked.cost >= q.minblock;
  for (int tuning = 0; tuning < 2; tuning++) {
    lumdelta::lightlimit = tuning == 0 ? 4096 : 0;
    lumdelta::smallpiece = tuning == 0 ? 512 : 0;
    lumdelta::scanlimit = tuning == 0 ? 2048 : 0;
    // Type 3: window chains built at once and walked whatever their length,
    // then the index alone.
    lumdelta::chainlimit = tuning == 0 ? int64_t(1) << 40 : 0;
    lumdelta::chainshare = tuning == 0 ? int64_t(1) << 40 : 256;
    lumdelta::MatchInfo found{};
    const bool index =
        q.type == 3 ? lumdelta::IndexSearchBlock3(state, q, &found) : lumdelta::IndexSearchBlock1(state, q, &found);
    if (!Agree(walk, walked, index, found)) {
      fprintf(stderr, "type %d newix %d relativstart %d threshold %d tuning %d: walk %d (%d at %d cost %d), index %d (%d at %d cost %d)\n",
              int(q.type), int(q.newix), int(q.relativstart), int(q.minblock), tuning, int(walk), int(walked.length),
              int(walked.position), int(walked.cost), int(index), int(found.length), int(found.position),
              int(found.cost));
      abort();
    }
  }
  lumdelta::lightlimit = 4096;
  lumdelta::smallpiece = 512;
  lumdelta::scanlimit = 2048;
  lumdelta::chainlimit = 256;
  lumdelta::chainshare = 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 20000) return 0;
  const uint8_t pick = data[0];
  size_t rest = size - 5;
  const size_t oldlength = std::min<size_t>(lum::get16(data + 1), rest);
  rest -= oldlength;
  const size_t patchlength = (pick & 1) ? std::min<size_t>(lum::get16(data + 3), rest) : 0;
  rest -= patchlength;
  const uint8_t* old = data + 5;
  const uint8_t* patch = old + oldlength;
  const uint8_t* fresh = patch + patchlength;

  // The run's destructor frees the images, the lists and the index.
  lumdelta::Run state;
  state.oldfilemem = Image(old, oldlength);
  state.oldfilelength = int32_t(oldlength);
  state.newfilemem = Image(fresh, rest);
  state.newfilelength = int32_t(rest);
  // A patch file holds its 12-byte header before anything can be copied from it.
  if (patchlength >= 12) {
    state.patchfilemem = Image(patch, patchlength);
    state.patchfilelength = int32_t(patchlength);
  }
  state.oldfilename = "old";
  state.patchfilename = "patch";
  lumfuzz::WorkDir();  // standard output to /dev/null
  state.modenumber = 1;
  lumdelta::BuildLists(state);
  if (!lumdelta::BuildSearchIndex(state, state.patchfilelength > 0)) abort();

  const int32_t sources = state.oldfilelength + state.patchfilelength;
  for (int32_t newix = 0; newix < state.newfilelength; newix++) {
    // Relative bases: 0, near the position itself, and spread over the sources.
    const int32_t choices[] = {0, std::min(newix, sources),
                               int32_t((uint32_t(newix) * 2654435761u + pick) % uint32_t(sources + 1)),
                               std::max(0, state.oldfilelength - int32_t(pick % 64))};
    const int32_t rs = choices[(newix + (pick >> 1)) % 4];
    // Inputs with bit 6 of `pick` shift every threshold to around the
    // 127/128 step of the length fields (VARY 110 to 118).
    const int32_t vary = (newix % 9 - 3) + ((pick & 0x40) ? 113 : 0);
    for (int32_t type : {1, 2, 4})
      Ask(state, {newix, rs, type, 3 + (newix + type) % 9 - 3 + ((pick & 0x40) ? 113 : 0)});
    Ask(state, {newix, rs, 3, 10 + vary});
  }
  return 0;
}
