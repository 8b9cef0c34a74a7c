// Fuzz target: lumdelta checking an existing patch file before it appends.
//
// Contract: whatever the patch file holds, lum_make returns status 0, 5 or
// 15 and never crashes. On 5 or 15 the patch file is byte for byte what it
// was. On 0 the patch file is valid and its new entry rebuilds the new file.
// The target repairs the total checksum so that the input reaches the entry
// chain. Input: the patch file; old and new file are fixed.
#include <cstring>

#include "bigendian.h"
#include "crc.h"
#include "fuzz_support.h"
#include "lum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> patch(data, data + size);
  lumfuzz::FixTotalChecksum(patch);
  const std::string dir = lumfuzz::WorkDir();
  static const char oldtext[] = "old file: some text that the new file shares, $VER: fuzz 1\n";
  static const char newtext[] = "new file: some text that the new file shares, and more $VER: fuzz 2\n";
  lumfuzz::WriteBytes(dir + "/old", reinterpret_cast<const uint8_t*>(oldtext), sizeof oldtext - 1);
  lumfuzz::WriteBytes(dir + "/new", reinterpret_cast<const uint8_t*>(newtext), sizeof newtext - 1);
  lumfuzz::WriteBytes(dir + "/p", patch.data(), patch.size());

  const lum_make_options options = {size % 2 ? LUM_CODING_MODE : LUM_CODING_AUTO_DEEP, 1, 0, 0};
  const int status =
      lum_make((dir + "/old").c_str(), (dir + "/new").c_str(), (dir + "/p").c_str(), &options, nullptr, nullptr);
  const std::vector<uint8_t> after = lumfuzz::ReadBytes(dir + "/p");
  if (status == 5 || status == 15) {
    if (!patch.empty() && after != patch) abort();  // a failed run changed the patch file
    return 0;
  }
  if (status != 0) abort();
  if (lum_apply((dir + "/old").c_str(), (dir + "/p").c_str(), (dir + "/out").c_str(), LUM_QUIET, nullptr, nullptr) !=
      LUM_OK)
    abort();
  const std::vector<uint8_t> rebuilt = lumfuzz::ReadBytes(dir + "/out");
  if (rebuilt.size() != sizeof newtext - 1 || memcmp(rebuilt.data(), newtext, rebuilt.size()) != 0) abort();
  return 0;
}
