#include "searchblockq.h"

#include <algorithm>
#include <cstring>

#include "lumdelta.h"

namespace lumdelta {

const MatchInfo* SearchBlockQ() {
  const int64_t windowend =
      std::min<int64_t>(int64_t(relativstart) + 254, int64_t(oldfilelength) - MinBlock3 - 3);

  if (LastBlockix == newix) {
    BestBlock = LastBlock;
  } else {
    MatchInfo best{0, 0, 0};
    const unsigned char first = newfilemem[newix];
    const int64_t newleft = int64_t(newfilelength) - newix;
    for (int64_t p = relativstart; p < windowend; p++) {
      const void* hit = memchr(oldfilemem + p, first, size_t(windowend - p));
      if (hit == nullptr) break;
      p = static_cast<const unsigned char*>(hit) - oldfilemem;
      const int64_t limit = std::min<int64_t>({int64_t(oldfilelength) - p, newleft, MatchCap});
      if (limit < 3) continue;
      const int32_t length = MatchLength(oldfilemem + p, newfilemem + newix, 1, int32_t(limit));
      if (length < 3 || length <= best.length) continue;
      best = MatchInfo{length, int32_t(p), 0};
      if (best.length == MatchCap) break;
    }
    if (best.length == 0) return nullptr;
    BestBlock = best;
  }

  // One byte less is asked of short matches: their length field is one byte.
  int64_t threshold = int64_t(MinBlock3) - 3;
  if (BestBlock.length <= 126) threshold--;
  if (BestBlock.length < threshold) return nullptr;
  LastBlock = BestBlock;
  LastBlockix = newix;
  return &BestBlock;
}

}  // namespace lumdelta
