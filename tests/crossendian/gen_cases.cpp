// Writes the seeded input files of the cross-byte-order comparison.
//
//   gen_cases OUTDIR
//
// Each case is a directory OUTDIR/<case> with some files and a file `pairs`,
// one "old new" line per lumdelta run; the runs of a case append to one patch
// file in that order. The contents depend on the seeds alone, so every host
// that runs this gets the same files (every draw is a statement of its own, so
// no unspecified evaluation order decides which draw comes first).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// splitmix64: fixed arithmetic, the same sequence on every host.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
};

Bytes Random(Rng& r, size_t n) {
  Bytes b(n, '\0');
  for (char& c : b) c = char(r.next());
  return b;
}

// Words from a small vocabulary: many equal one- and two-byte keys, so the
// position lists grow long and the choice among equal candidates matters.
Bytes Text(Rng& r, size_t n) {
  static const char* const words[] = {"the ", "patch ", "file ", "block ", "old ", "new ", "match ",
                                      "data ", "of ", "a ", "\n", "position ", "0123 ", "list "};
  Bytes b;
  while (b.size() < n) b += words[r.below(sizeof words / sizeof *words)];
  b.resize(n);
  return b;
}

// Fixed-size records with counters and a few random fields, as in tables of a
// program file: long repeated stretches that differ in a few bytes.
Bytes Records(Rng& r, size_t n) {
  Bytes b;
  for (uint32_t i = 0; b.size() < n; i++) {
    unsigned char rec[32] = {0x4e, 0x75, 0x00, 0x00};
    rec[4] = (unsigned char)(i >> 24);
    rec[5] = (unsigned char)(i >> 16);
    rec[6] = (unsigned char)(i >> 8);
    rec[7] = (unsigned char)i;
    for (int k = 8; k < 32; k++) rec[k] = (k % 5 == 0) ? (unsigned char)r.below(256) : (unsigned char)(k * 7);
    b.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  b.resize(n);
  return b;
}

// Mostly zeros and 0xff with short runs of a few values.
Bytes LowEntropy(Rng& r, size_t n) {
  Bytes b;
  while (b.size() < n) {
    static const char values[] = {'\0', '\0', '\0', '\xff', '\x01', 'A'};
    size_t run = 1 + r.below(300);
    b.append(run, values[r.below(sizeof values)]);
  }
  b.resize(n);
  return b;
}

// A new version of `old`: replacements, insertions, deletions and pieces of
// the file moved or duplicated, `edits` in all, spread over the whole file.
Bytes Edit(Rng& r, Bytes b, int edits, size_t maxlen) {
  for (int i = 0; i < edits; i++) {
    size_t at = b.empty() ? 0 : r.below(uint32_t(b.size()));
    size_t len = 1 + r.below(uint32_t(maxlen));
    switch (r.below(5)) {
      case 0:  // replace
        b.replace(at, len, Random(r, len));
        break;
      case 1:  // insert
        b.insert(at, Random(r, len));
        break;
      case 2:  // delete
        b.erase(at, len);
        break;
      default: {  // copy a piece from elsewhere, far away when the file is large
        if (b.empty()) break;
        size_t from = r.below(uint32_t(b.size()));
        Bytes piece = b.substr(from, len * 8);
        b.insert(at, piece);
        break;
      }
    }
  }
  return b;
}

std::string outdir;

void Write(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// A case: files by name, and the lumdelta runs as (old, new) name pairs.
void Case(const std::string& name, const std::vector<std::pair<std::string, Bytes>>& files,
          const std::vector<std::pair<std::string, std::string>>& runs) {
  std::string dir = outdir + "/" + name;
  if (mkdir(dir.c_str(), 0755) != 0) {
    perror(dir.c_str());
    exit(1);
  }
  for (const auto& f : files) Write(dir + "/" + f.first, f.second);
  std::string pairs;
  for (const auto& run : runs) pairs += run.first + " " + run.second + "\n";
  Write(dir + "/pairs", pairs);
}

void Pair(const std::string& name, const Bytes& old, const Bytes& neu) {
  Case(name, {{"old", old}, {"new", neu}}, {{"old", "new"}});
}

// Versions v0 -> v1 -> ... -> vN, each an edit of the one before, all entries
// in one patch file: later entries find the bytes of earlier ones in it.
void Chain(const std::string& name, Rng& r, Bytes v, int versions, int edits, size_t maxlen) {
  std::vector<std::pair<std::string, Bytes>> files{{"v0", v}};
  std::vector<std::pair<std::string, std::string>> runs;
  for (int i = 1; i <= versions; i++) {
    v = Edit(r, v, edits, maxlen);
    files.push_back({"v" + std::to_string(i), v});
    runs.push_back({"v" + std::to_string(i - 1), "v" + std::to_string(i)});
  }
  Case(name, files, runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gen_cases OUTDIR\n");
    return 2;
  }
  outdir = argv[1];
  if (mkdir(outdir.c_str(), 0755) != 0) {
    perror(outdir.c_str());
    return 1;
  }

  Rng r(20260101);
  Pair("empty-both", "", "");
  Pair("empty-old", "", Text(r, 3000));
  Pair("empty-new", Random(r, 3000), "");
  Pair("one-byte", "x", "xy");
  {
    Bytes same = Text(r, 20000);
    Pair("identical", same, same);
  }
  {
    Bytes old = Random(r, 12000);
    Pair("unrelated", old, Random(r, 9000));
  }
  {
    Bytes old = Random(r, 6000);
    Pair("binary-edits", old, Edit(r, old, 12, 200));
  }
  {
    Bytes old = Text(r, 60000);
    Pair("text-edits", old, Edit(r, old, 40, 300));
  }
  {
    Bytes old = LowEntropy(r, 40000);
    Pair("low-entropy", old, Edit(r, old, 30, 400));
  }
  {
    // Positions beyond 65535 and 16 bits of relative reach: absolute codes.
    Bytes old = Records(r, 120000);
    Pair("records-large", old, Edit(r, old, 60, 2000));
  }
  {
    // Version texts in both files, and a long literal run (u16 and u24 lengths).
    Bytes old = "\x7f" "hdr $VER: sample 1.0 (01.01.26)\n" + Text(r, 5000);
    Bytes neu = "\x7f" "hdr $VER: sample 1.1 (02.01.26)\n" + Text(r, 2000);
    neu += Random(r, 70000);
    neu += old.substr(100);
    Pair("version-long-literal", old, neu);
  }
  {
    // Three old files that all lead to one new file: the later entries can copy
    // the literal bytes that the first one carries in the patch file.
    Bytes target = Random(r, 20000);
    target += Text(r, 10000);
    Bytes a = Text(r, 8000);
    Bytes b = target.substr(5000);
    b += Random(r, 300);
    Bytes c = Edit(r, target, 20, 500);
    Case("three-to-one", {{"a", a}, {"b", b}, {"c", c}, {"t", target}}, {{"a", "t"}, {"b", "t"}, {"c", "t"}});
  }
  Chain("chain-binary", r, Random(r, 30000), 4, 15, 1000);
  Chain("chain-text", r, Text(r, 40000), 3, 25, 200);
  return 0;
}
