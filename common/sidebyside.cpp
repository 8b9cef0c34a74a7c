#include "sidebyside.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "signals.h"

namespace lum {

void SideBySide(size_t count, int threads, const std::function<void(size_t task, bool caller)>& task) {
  size_t workers = threads > 0 ? size_t(threads) : std::max(1u, std::thread::hardware_concurrency());
  workers = std::max<size_t>(1, std::min(workers, count));
  const auto share = [&](size_t first, bool caller) {
    for (size_t i = first; i < count; i += workers) task(i, caller);
  };
  std::vector<std::thread> helpers;
  // The helpers hold interruptions back from their start, so that the
  // handler never runs on them (not even while the caller holds them back
  // for a cleanup).
  if (workers > 1) WithInterruptionsHeld([&] {
    for (size_t w = 1; w < workers; w++) {
      try {
        if (helpers.empty()) helpers.reserve(workers - 1);
        helpers.emplace_back(share, w, false);
      } catch (...) {
        break;  // no thread: this one takes the rest below
      }
    }
  });
  share(0, true);
  for (std::thread& t : helpers) t.join();
  for (size_t w = helpers.size() + 1; w < workers; w++) share(w, true);
}

}  // namespace lum
