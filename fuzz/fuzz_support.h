// Shared by the fuzz targets: a private working directory, files written from
// fuzz bytes, and the total checksum repaired.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bigendian.h"
#include "crc.h"
#include "frame.h"

namespace lumfuzz {

// A directory of this process's own; standard output goes to /dev/null so the
// programs' status lines cost nothing.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumfuzzXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return pattern;
  }();
  return dir;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = getc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

// Rewrites a patch file image's total checksum so that input gets past it.
inline void FixTotalChecksum(std::vector<uint8_t>& patch) {
  if (patch.size() >= 8) lum::put32(&patch[4], lum::CrcOfMemory(patch.data() + 8, patch.size() - 8));
}

}  // namespace lumfuzz
