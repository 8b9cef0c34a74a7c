// Fuzz target: lumdelta's search index against its list walks.
//
// Contract: for any old file, new file and patch file bytes, every question a
// finder can be asked (types 1, 2 and 4 with the least gain from VARY -3 to
// +5, type 3 with the least length likewise, and both from VARY 110 to 118, relative
// bases anywhere in the old and the patch file) gets the same answer from the
// index as from the list walks: the same acceptance, and the same length,
// position and cost. Each question is answered by the full index under the
// default tuning and under one that sends it down the heavy ways, and by the
// compact index (index.h); type-3 questions also by the window's region
// (regionsearch.h), alone and beside the index, wherever it answers.
//
// Input: byte 0 picks the relative-base pattern and whether a patch file is
// used; bytes 1-2 the old file's length (big-endian, clipped), bytes 3-4 the
// patch file's; then old, patch and new file bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bigendian.h"
#include "findfull.h"
#include "findwindow.h"
#include "fuzz_support.h"
#include "index.h"
#include "indexsearch.h"
#include "lists.h"
#include "pass.h"
#include "regionsearch.h"
#include "sources.h"

namespace {

bool Agree(bool walk, const lumdelta::MatchInfo& walked, bool index, const lumdelta::MatchInfo& found) {
  return walk == index &&
         (!walk || (walked.length == found.length && walked.position == found.position && walked.cost == found.cost));
}

// A tuning that sends every question down the heavy ways.
lumdelta::Tuning Heavy() {
  lumdelta::Tuning tuning;
  tuning.lightlimit = 0;
  tuning.smallpiece = 0;
  tuning.scanlimit = 0;
  return tuning;
}

// The two forms of the index over one input's sources, and a pass for each
// that asks all of the input's questions (its caches carry over, as in a run).
struct Asking {
  lumdelta::SearchIndex full, compact;
  lumdelta::PassOutput nowhere;
  lumdelta::Pass fullpass, compactpass, regionpass;
};

// Asks one question of the walk and of the index: the full form under both
// tunings, the compact form under the first; aborts on a difference.
void Ask(lumdelta::Sources& sources, Asking& asking, const lumdelta::FinderQuestion& q) {
  for (lumdelta::Pass* asker : {&asking.fullpass, &asking.compactpass, &asking.regionpass}) {
    lumdelta::ResetPass(*asker, q.threshold, q.threshold);
    asker->newposition = q.newposition;
    asker->relativebase = q.relativebase;
  }
  lumdelta::Pass& pass = asking.fullpass;
  sources.tuning = lumdelta::Tuning{};
  lumdelta::MatchInfo walked{};
  const bool walk = q.type == 3 ? lumdelta::WalkWindow(sources, pass, &walked) && walked.length >= q.threshold
                                : lumdelta::WalkFullLists(sources, pass, q.type, &walked) &&
                                      walked.length - walked.cost >= q.threshold;
  const lumdelta::Tuning tunings[] = {lumdelta::Tuning{}, Heavy(), lumdelta::Tuning{}};
  for (int tuning = 0; tuning < 3; tuning++) {
    const bool compact = tuning == 2;
    sources.tuning = tunings[tuning];
    sources.index = compact ? &asking.compact : &asking.full;
    lumdelta::Pass& asker = compact ? asking.compactpass : asking.fullpass;
    lumdelta::MatchInfo found{};
    const bool index = q.type == 3 ? lumdelta::IndexAnswerWindow(sources, asker, q, &found)
                                   : lumdelta::IndexAnswerFull(sources, asker, q, &found);
    if (!Agree(walk, walked, index, found)) {
      fprintf(stderr,
              "type %d newposition %d relativebase %d threshold %d tuning %d: walk %d (%d at %d cost %d), index %d "
              "(%d at %d cost %d)\n",
              int(q.type), int(q.newposition), int(q.relativebase), int(q.threshold), tuning, int(walk),
              int(walked.length), int(walked.position), int(walked.cost), int(index), int(found.length),
              int(found.position), int(found.cost));
      abort();
    }
  }
  // Type 3 from the window's region with no limit, and with a budget of a
  // few positions (a walk over it is left to the index or walked again).
  for (const int64_t budget : {lumdelta::RegionUnlimited, int64_t(16)}) {
    if (q.type != 3) break;
    lumdelta::MatchInfo found{};
    const int region = lumdelta::RegionAnswerWindow(sources, asking.regionpass, q, &found, budget);
    if (region >= 0 && !Agree(walk, walked, region == 1, found)) {
      fprintf(stderr,
              "newposition %d relativebase %d threshold %d: walk %d (%d at %d cost %d), region (budget %lld) %d (%d "
              "at %d cost %d)\n",
              int(q.newposition), int(q.relativebase), int(q.threshold), int(walk), int(walked.length),
              int(walked.position), int(walked.cost), (long long)budget, region, int(found.length),
              int(found.position), int(found.cost));
      abort();
    }
  }
  sources.tuning = lumdelta::Tuning{};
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

  // The images, each followed by its eight zero bytes.
  const std::string zeros(8, '\0');
  const std::string oldimage = std::string(reinterpret_cast<const char*>(old), oldlength) + zeros;
  const std::string newimage = std::string(reinterpret_cast<const char*>(fresh), rest) + zeros;
  // A patch file holds its 12-byte header before anything can be copied from it.
  const std::string patchimage =
      (patchlength >= 12 ? std::string(reinterpret_cast<const char*>(patch), patchlength) : std::string()) + zeros;
  const auto image = [](const std::string& bytes) {
    return lumdelta::Image{reinterpret_cast<const unsigned char*>(bytes.data()), int32_t(bytes.size() - 8)};
  };
  lumdelta::Sources sources;
  sources.oldfile = image(oldimage);
  sources.newfile = image(newimage);
  sources.patchfile = image(patchimage);
  lumfuzz::WorkDir();  // standard output to /dev/null
  lumdelta::PositionLists lists;
  lumdelta::BuildFileLists(lists.oldfile, sources.oldfile.bytes, 0, sources.oldfile.length);
  if (sources.patchfile.length > 0)
    lumdelta::BuildFileLists(lists.patchfile, sources.patchfile.bytes, 12, sources.patchfile.length - 12);
  sources.lists = &lists;
  Asking asking;
  asking.fullpass.out = asking.compactpass.out = asking.regionpass.out = &asking.nowhere;
  if (!lumdelta::BuildSearchIndex(asking.full, sources.oldfile, sources.patchfile, sources.patchfile.length > 0) ||
      !lumdelta::BuildSearchIndex(asking.compact, sources.oldfile, sources.patchfile, sources.patchfile.length > 0,
                                  lumdelta::IndexForm::Compact))
    abort();

  const int32_t oldsize = sources.oldfile.length, sourcesize = oldsize + sources.patchfile.length;
  for (int32_t newposition = 0; newposition < sources.newfile.length; newposition++) {
    // Relative bases: 0, near the position itself, and spread over the sources.
    const int32_t choices[] = {0, std::min(newposition, sourcesize),
                               int32_t((uint32_t(newposition) * 2654435761u + pick) % uint32_t(sourcesize + 1)),
                               std::max(0, oldsize - int32_t(pick % 64))};
    const int32_t rs = choices[(newposition + (pick >> 1)) % 4];
    // Inputs with bit 6 of `pick` shift every threshold to around the
    // 127/128 step of the length fields (VARY 110 to 118).
    const int32_t vary = (newposition % 9 - 3) + ((pick & 0x40) ? 113 : 0);
    for (int32_t type : {1, 2, 4})
      Ask(sources, asking, {newposition, rs, type, 3 + (newposition + type) % 9 - 3 + ((pick & 0x40) ? 113 : 0)});
    Ask(sources, asking, {newposition, rs, 3, 10 + vary});
  }
  return 0;
}
