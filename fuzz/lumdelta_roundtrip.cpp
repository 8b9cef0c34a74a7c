// Fuzz target: lumdelta encoding an arbitrary old/new pair, lumfix decoding it.
//
// Contract: for every pair and every coding, lumdelta succeeds (status 0) and
// lumfix rebuilds the new file exactly from the old file and the patch file.
// Half of the inputs first put an entry for an unrelated old file into the
// patch file, so that matches out of the patch file are in play.
//
// Input: byte 0 picks the coding (quick, MODE 1 to 4, AUTO, AUTO DEEP) and
// whether a first entry is made; bytes 1-2 the old file's length L
// (big-endian, clipped); then L bytes of old file and the new file.
#include "bigendian.h"
#include "fuzz_support.h"
#include "lum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0];
  const size_t oldlength = std::min<size_t>(lum::get16(data + 1), size - 3);
  const uint8_t* old = data + 3;
  const uint8_t* fresh = old + oldlength;
  const size_t freshlength = size - 3 - oldlength;

  const std::string dir = lumfuzz::WorkDir();
  const std::string oldname = dir + "/old", newname = dir + "/new", patchname = dir + "/p";
  lumfuzz::WriteBytes(oldname, old, oldlength);
  lumfuzz::WriteBytes(newname, fresh, freshlength);
  remove(patchname.c_str());

  if (pick & 0x80) {
    // A first entry from a file unlike the old one, carrying the new file's bytes.
    static const uint8_t other[] = "an unrelated first old file";
    lumfuzz::WriteBytes(dir + "/other", other, sizeof other - 1);
    if (lum_make((dir + "/other").c_str(), newname.c_str(), patchname.c_str(), nullptr, nullptr, nullptr) != LUM_OK)
      abort();
  }

  static const lum_make_options codings[] = {
      {LUM_CODING_QUICK, 0, 0, 0}, {LUM_CODING_MODE, 1, 0, 0}, {LUM_CODING_MODE, 2, 0, 0},
      {LUM_CODING_MODE, 3, 0, 0},  {LUM_CODING_MODE, 4, 0, 0}, {LUM_CODING_AUTO, 0, 0, 0},
      {LUM_CODING_AUTO_DEEP, 0, 0, 0}, {LUM_CODING_MODE, 1, -3, 0}};
  const lum_make_options& coding = codings[(pick & 0x7f) % (sizeof codings / sizeof codings[0])];
  const int status = lum_make(oldname.c_str(), newname.c_str(), patchname.c_str(), &coding, nullptr, nullptr);
  // The first entry may already be this old file's.
  if (status == 5 && (pick & 0x80)) return 0;
  if (status != 0) abort();

  if (lum_apply(oldname.c_str(), patchname.c_str(), (dir + "/out").c_str(), LUM_QUIET, nullptr, nullptr) != LUM_OK)
    abort();
  if (lumfuzz::ReadBytes(dir + "/out") != std::vector<uint8_t>(fresh, fresh + freshlength)) abort();
  return 0;
}
