// Fault injection for tests: the process-wide switches that make an
// allocation or a lock fail on purpose, so that in-process tests reach the
// paths a real shortage takes. Programs and library callers never set them;
// each is read at one place (lumalloc and its kin in frame.cpp, LockFile in
// files.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lum {

struct FaultSeams {
  // Requests to lumalloc and its kin larger than this fail as if memory were short.
  size_t alloclimit = SIZE_MAX;
  // Those calls are counted in `alloccount`; call number n (1..64, counted
  // from wherever a test resets the count) fails when bit n - 1 is set.
  uint64_t failingallocations = 0;
  std::atomic<uint64_t> alloccount{0};
  // When not 0, LockFile fails with this errno value instead of locking
  // (EOPNOTSUPP: a file system without locks; EIO: a lock that cannot be had).
  int lockerrno = 0;
};

extern FaultSeams seams;

}  // namespace lum
