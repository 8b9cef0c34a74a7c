// Fuzz target: the compact decoder (DecodeCompact) on a chain of compact
// entries, the last of which is decoded against an old file.
//
// Contract: whatever the bytes, the decoder returns a status, never crashes,
// never reads or writes outside its files and buffers, takes memory and time
// bounded by the sizes it checked; when it says Done, the new file holds
// exactly the declared number of bytes.
//
// Input layout: byte 0 holds flags (bit 0: the last stream's coded size is
// set from the payload's length, less the layout of a predicted entry, so
// that mutations get past the sizes check), bytes 1-2 the old file's length
// L (big-endian, clipped), then L bytes of old file, then entries: each a
// step count (2 bytes), a payload length P (2 bytes, clipped) and P payload
// bytes (compactformat.h). The target writes an "LDX3" patch file of them,
// with patchsize set from P.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bigendian.h"
#include "compactformat.h"
#include "decodecompact.h"
#include "frame.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t oldlength = std::min<size_t>(lum::get16(data + 1), size - 3);
  const uint8_t* old = data + 3;
  size_t at = 3 + oldlength;

  std::vector<uint8_t> patch = {'L', 'D', 'X', '3', 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t count = 0, blocks = 0, patchsize = 0;
  int64_t entry = 0;
  while (at + 4 <= size) {
    blocks = lum::get16(data + at);
    const size_t length = std::min<size_t>(lum::get16(data + at + 2), size - at - 4);
    std::vector<uint8_t> payload(data + at + 4, data + at + 4 + length);
    at += 4 + length;
    if ((flags & 1) && payload.size() >= 32) {
      const uint64_t used = 32 + uint64_t(lum::compact::LayoutSize(payload[0], uint16_t(lum::get16(&payload[2])))) +
                            lum::get32(&payload[12]) + lum::get32(&payload[20]);
      if (used <= payload.size()) lum::put32(&payload[28], uint32_t(payload.size() - used));
    }
    entry = int64_t(patch.size());
    patchsize = uint32_t(20 + payload.size());
    uint8_t header[24];
    lum::put32(header, patchsize);
    lum::put32(header + 4, 0xfffffffe);  // for no old file: the last entry's is repaired below
    lum::put32(header + 8, 0);
    lum::put32(header + 12, 0);
    lum::put32(header + 16, lum::compact::CompactEntryType);
    lum::put32(header + 20, blocks);
    patch.insert(patch.end(), header, header + 24);
    patch.insert(patch.end(), payload.begin(), payload.end());
    count++;
  }
  if (count == 0) return 0;
  lum::put32(&patch[8], count);
  lumfuzz::FixTotalChecksum(patch);

  const std::string dir = lumfuzz::WorkDir();
  const std::string oldname = dir + "/old", patchname = dir + "/patch", newname = dir + "/new";
  lumfuzz::WriteBytes(oldname, old, oldlength);
  lumfuzz::WriteBytes(patchname, patch.data(), patch.size());

  lumfix::CompactJob job;
  job.patchfd = open(patchname.c_str(), O_RDONLY | O_CLOEXEC);
  job.patchfilelength = int64_t(patch.size());
  job.entry = entry;
  job.number = count;
  job.patchsize = patchsize;
  job.blocks = blocks;
  job.oldfile = fopen(oldname.c_str(), "rbe");
  job.oldfilelength = int64_t(oldlength);
  job.newfile = fopen(newname.c_str(), "wbe");
  if (job.patchfd < 0 || job.oldfile == nullptr || job.newfile == nullptr || !lum::AllocateBuffer()) abort();
  const lumfix::CompactResult result = lumfix::DecodeCompact(job);
  const long written = ftell(job.newfile);
  fclose(job.newfile);
  fclose(job.oldfile);
  close(job.patchfd);
  lum::ReleaseBuffer();
  if (result.status == lumfix::CompactStatus::Done) {
    const int64_t payload = entry + 24;
    if (written != long(lum::get32(&patch[size_t(payload) + 4]))) abort();
  }
  unlink(newname.c_str());
  return 0;
}
