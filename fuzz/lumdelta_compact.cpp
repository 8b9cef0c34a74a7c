// Fuzz target: compact entries made by lumdelta and applied by lumfix.
//
// Contract: for every pair, COMPACT (or COMPACT DEEP) succeeds and lumfix
// rebuilds the new file exactly. Half of the inputs first make a compact
// entry for a second old file (the old file with every 7th byte changed), so
// that the entry under test continues the streams of an earlier one; that
// first entry must rebuild the new file too.
//
// Input: byte 0 picks DEEP (bit 0) and the earlier entry (bit 1); bytes 1-2
// the old file's length L (big-endian, clipped); then L bytes of old file and
// the new file.
#include "bigendian.h"
#include "fuzz_support.h"
#include "lum.h"

namespace {

void ExpectRebuilds(const std::string& dir, const std::string& old, const std::vector<uint8_t>& expected) {
  const std::string out = dir + "/out";
  if (lum_apply(old.c_str(), (dir + "/p").c_str(), out.c_str(), LUM_QUIET, nullptr, nullptr) != LUM_OK) abort();
  if (lumfuzz::ReadBytes(out) != expected) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0];
  const size_t oldlength = std::min<size_t>(lum::get16(data + 1), size - 3);
  const uint8_t* old = data + 3;
  const uint8_t* fresh = old + oldlength;
  const std::vector<uint8_t> expected(fresh, data + size);

  const std::string dir = lumfuzz::WorkDir();
  const std::string oldname = dir + "/old", newname = dir + "/new", patchname = dir + "/p";
  lumfuzz::WriteBytes(oldname, old, oldlength);
  lumfuzz::WriteBytes(newname, fresh, expected.size());
  remove(patchname.c_str());
  const lum_make_options compact = {(pick & 1) != 0 ? LUM_CODING_COMPACT_DEEP : LUM_CODING_COMPACT, 0, 0, 0};

  std::vector<uint8_t> other(old, old + oldlength);
  const bool earlier = (pick & 2) != 0;
  if (earlier) {
    for (size_t i = 0; i < other.size(); i += 7) other[i] = uint8_t(other[i] + 1);
    lumfuzz::WriteBytes(dir + "/other", other.data(), other.size());
    if (lum_make((dir + "/other").c_str(), newname.c_str(), patchname.c_str(), &compact, nullptr, nullptr) != LUM_OK)
      abort();
  }
  const int status = lum_make(oldname.c_str(), newname.c_str(), patchname.c_str(), &compact, nullptr, nullptr);
  // An empty old file is its own changed copy: its entry is there already.
  if (status == LUM_USAGE && earlier && other == std::vector<uint8_t>(old, old + oldlength)) return 0;
  if (status != LUM_OK) abort();
  ExpectRebuilds(dir, oldname, expected);
  if (earlier) ExpectRebuilds(dir, dir + "/other", expected);
  return 0;
}
