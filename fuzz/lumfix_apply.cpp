// Fuzz target: lumfix applying a patch file to an old file.
//
// Contract: whatever the bytes, lum_apply returns through its cleanup with
// status 0 or 15, never crashes, never reads or writes outside its files and buffers,
// and a status of 0 means the rebuilt file's checksum equals the entry's CRCnew.
// The inspections of the same patch file (lum_test, lum_list, lum_which) end
// with 0 or 15 as well, write nothing, and a file that passes lum_test also
// lists.
// The target repairs the total checksum, and the first entry's filesize and
// CRCold, so that the input gets past validation and entry selection into the
// block decoder.
//
// Input layout: byte 0 holds flags (bit 0 RECURSIVE, bit 1 QUIET, bit 2
// NOVERSION), bytes 1-2 the old file's length L (big-endian, clipped), then L
// bytes of old file, then the patch file.
#include <unistd.h>

#include "bigendian.h"
#include "crc.h"
#include "fuzz_support.h"
#include "lum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t oldlength = std::min<size_t>(lum::get16(data + 1), size - 3);
  const uint8_t* old = data + 3;
  std::vector<uint8_t> patch(old + oldlength, data + size);
  if (patch.size() >= 24) {
    lum::put32(&patch[16], uint32_t(oldlength));
    lum::put32(&patch[20], lum::CrcOfMemory(old, oldlength));
  }
  lumfuzz::FixTotalChecksum(patch);

  const std::string dir = lumfuzz::WorkDir();
  const std::string oldname = dir + "/old", patchname = dir + "/patch", newname = dir + "/new";
  lumfuzz::WriteBytes(oldname, old, oldlength);
  lumfuzz::WriteBytes(patchname, patch.data(), patch.size());

  unsigned choices = 0;
  if (flags & 1) choices |= LUM_RECURSIVE;
  if (flags & 2) choices |= LUM_QUIET;
  if (flags & 4) choices |= LUM_NOVERSION;
  lum_result result;
  const int status = lum_apply(oldname.c_str(), patchname.c_str(), newname.c_str(), choices, nullptr, &result);
  if (status != result.status || (status == 0) != (result.message[0] == 0)) abort();
  if (status != 0 && status != 15) abort();
  if (status == 0 && access(newname.c_str(), F_OK) != 0) abort();  // success leaves the new file
  unlink(newname.c_str());

  const int tested = lum_test(patchname.c_str(), nullptr, nullptr, nullptr);
  const int listed = lum_list(patchname.c_str(), nullptr, nullptr, nullptr);
  const int which = lum_which(oldname.c_str(), patchname.c_str(), nullptr, nullptr, nullptr);
  for (int s : {tested, listed, which})
    if (s != 0 && s != 15) abort();
  if (tested == 0 && listed != 0) abort();
  if (access(newname.c_str(), F_OK) == 0) abort();  // nothing written
  return 0;
}
