// Benchmark input generator for lumfix: writes an old file, the new file it
// should become and a patch file between them, with a chosen block mix.
//
//   lumbench-gen long  DIR [MB]   long matches (about 1 MB) with 64 KB data blocks
//   lumbench-gen short DIR [MB]   about a million short matches and data blocks
//
// Matches come from the old file and from literal data the patch file carries in
// an earlier entry, so both copy paths are measured.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "patchwriter.h"

using lumtest::Bytes;

namespace {

void Write(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s long|short DIR [MB]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  const size_t target = size_t(argc > 3 ? atoi(argv[3]) : 200) << 20;
  const bool shortblocks = mode == "short";
  std::mt19937_64 rng(42);
  auto random = [&](size_t n) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && i + k < n; k++) b[i + k] = char(v >> (8 * k));
    }
    return b;
  };

  Bytes old = random(target / 2);
  Bytes carried = random(1 << 20);
  Bytes other = "an unrelated old file";
  lumtest::Entry first = lumtest::MakeEntry(other, carried, 1, {lumtest::Data(carried)});
  const uint32_t carriedat = 12 + 24 + 6;  // a 6-byte length field precedes 1 MB of data

  std::vector<lumtest::Block> blocks;
  Bytes fresh;
  fresh.reserve(target + (1 << 20));
  while (fresh.size() < target) {
    uint64_t r = rng();
    size_t len = shortblocks ? 8 + r % 200 : (1 << 19) + r % (1 << 20);
    switch (r >> 60 & 3) {
      case 0: {
        Bytes d = random(shortblocks ? len / 4 + 1 : 1 << 16);
        blocks.push_back(lumtest::Data(d));
        fresh += d;
        break;
      }
      case 1: {
        size_t p = (r >> 8) % (carried.size() - len % carried.size());
        len %= carried.size() - p;
        blocks.push_back(lumtest::Match(uint32_t(old.size() + carriedat + p), uint32_t(len)));
        fresh.append(carried, p, len);
        break;
      }
      default: {
        size_t p = (r >> 8) % (old.size() - len);
        blocks.push_back(lumtest::Match(uint32_t(p), uint32_t(len)));
        fresh.append(old, p, len);
        break;
      }
    }
  }
  Bytes patch = lumtest::BuildPatchFile({first, lumtest::MakeEntry(old, fresh, 1, blocks)});
  Write(dir + "/old", old);
  Write(dir + "/new", fresh);
  Write(dir + "/patch", patch);
  printf("%s: old %zu bytes, new %zu bytes, patch %zu bytes, %zu blocks\n", mode.c_str(), old.size(), fresh.size(),
         patch.size(), blocks.size());
  return 0;
}
