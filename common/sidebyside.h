// Independent tasks on a few threads, this one among them, for work whose
// result must not depend on how many threads did it (each task writes only
// its own result).
#pragma once

#include <cstddef>
#include <functional>

namespace lum {

// Runs task(i, caller) for every i in [0, count), on up to `threads` threads
// (0: one per core): thread w takes tasks w, w + n, ... in order. `caller` is
// true on the calling thread, which also takes the share of a thread that
// cannot be started. The threads it starts hold interruptions back
// (signals.h). Returns once every task has run.
void SideBySide(size_t count, int threads, const std::function<void(size_t task, bool caller)>& task);

}  // namespace lum
