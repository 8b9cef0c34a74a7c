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
#include "lumdelta.h"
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
    lumdelta::ResetLumDelta();
    if (lumfuzz::RunDriver(lumdelta::LumDelta, {"lumdelta", dir + "/other", newname, patchname}) != 0) abort();
  }

  static const std::vector<std::vector<std::string>> codings = {
      {}, {"MODE", "1"}, {"MODE", "2"}, {"MODE", "3"}, {"MODE", "4"}, {"AUTO"}, {"AUTO", "DEEP"}, {"MODE", "1", "VARY", "-3"}};
  std::vector<std::string> args{"lumdelta", oldname, newname, patchname};
  const auto& coding = codings[(pick & 0x7f) % codings.size()];
  args.insert(args.end(), coding.begin(), coding.end());
  lumdelta::ResetLumDelta();
  const int status = lumfuzz::RunDriver(lumdelta::LumDelta, args);
  // The first entry may already be this old file's.
  if (status == 5 && (pick & 0x80)) return 0;
  if (status != 0) abort();

  if (lum_apply(oldname.c_str(), patchname.c_str(), (dir + "/out").c_str(), LUM_QUIET, nullptr, nullptr) != LUM_OK)
    abort();
  if (lumfuzz::ReadBytes(dir + "/out") != std::vector<uint8_t>(fresh, fresh + freshlength)) abort();
  return 0;
}
