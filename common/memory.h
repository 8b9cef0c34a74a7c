// How much memory this process can still have, so that a run can choose the
// form of a large structure that fits before it builds it, rather than have
// the kernel end the process once pages it wrote cannot be backed.
//
// The least of:
// - for the control group of the process and every group above it, what its
//   limit allows beyond what it holds (cgroup v2: memory.max less
//   memory.current; v1: memory.limit_in_bytes less memory.usage_in_bytes),
//   counting file cache the kernel can drop (inactive_file) as free;
// - the system's available memory (MemAvailable in /proc/meminfo).
// What cannot be read does not count; -1 when nothing could be read.
#pragma once

#include <cstdint>

namespace lum {

int64_t AvailableMemory();

}  // namespace lum
