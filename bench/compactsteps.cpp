// Runs the compact finder on two files and writes its three raw streams
// (PREFIX.control, PREFIX.differences, PREFIX.literals), so that a script can
// compress them and weigh them against other tools. It rebuilds the new file
// from the streams as a check, and prints the steps and the seconds the index
// and the finder took.
//   lumbench-compact OLD NEW PREFIX
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compactformat.h"
#include "findcompact.h"
#include "index.h"
#include "pass.h"
#include "sources.h"

namespace {

// Sizes the buffer one byte beyond the file, so every later length is the vector's size less one.
// An empty file still gives a one-byte vector and counts as length 0.
bool ReadWhole(const char* name, std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  bytes.assign(size_t(size) + 1, 0);  // one zero byte behind, as the finders expect
  const bool ok = std::fread(bytes.data(), 1, size_t(size), f) == size_t(size);
  std::fclose(f);
  return ok;
}

bool WriteWhole(const std::string& name, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the expression so that it runs even after a short write; it also
  // flushes buffered bytes, so a failure there counts as a failed write.
  return std::fclose(f) == 0 && ok;
}

// The new file as the streams make it, or a message.
std::string Rebuild(const std::vector<unsigned char>& old, const lumdelta::CompactStreams& s,
                    std::vector<unsigned char>& made) {
  const unsigned char* c = s.control.data();
  const unsigned char* end = c + s.control.size();
  size_t d = 0, l = 0;
  int64_t at = 0;
  // Leaves out the zero byte that ReadWhole put behind the contents, so no copy may take it for
  // data.
  const int64_t oldlength = int64_t(old.size()) - 1;
  while (c < end) {
    uint64_t copy, literal, jump;
    int k;
    // Each step is three varints: copy length, literal length, jump. A return of 0 means none
    // could be read; otherwise it is the number of bytes to move on.
    if ((k = lum::compact::GetVarint(c, end, &copy)) == 0) return "bad control";
    c += k;
    if ((k = lum::compact::GetVarint(c, end, &literal)) == 0) return "bad control";
    c += k;
    if ((k = lum::compact::GetVarint(c, end, &jump)) == 0) return "bad control";
    c += k;
    // The position matters only when something is copied: a step with copy 0 may stand outside the
    // old file, since a later jump can bring it back.
    if (copy > 0 && (at < 0 || at + int64_t(copy) > oldlength)) return "copy outside the old file";
    if (d + copy > s.differences.size() || l + literal > s.literals.size()) return "streams too short";
    // The sum wraps at 256: old byte 250 with difference 10 gives 4. A difference of 0 keeps the
    // old byte.
    for (uint64_t i = 0; i < copy; i++) made.push_back(static_cast<unsigned char>(old[size_t(at) + i] + s.differences[d++]));
    made.insert(made.end(), s.literals.begin() + long(l), s.literals.begin() + long(l + literal));
    l += literal;
    // The jump is signed and counts from the end of the copy, not its start: from 100, a copy of
    // 20 and a jump of -50 lead to 70.
    at += int64_t(copy) + lum::compact::UnZigZag(jump);
  }
  // Leftover bytes are an error too, so the control stream must account for both other streams
  // exactly.
  if (d != s.differences.size() || l != s.literals.size()) return "streams too long";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OLD NEW PREFIX\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> old, fresh;
  if (!ReadWhole(argv[1], old) || !ReadWhole(argv[2], fresh)) {
    std::fprintf(stderr, "cannot read the files\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  lumdelta::Sources sources;
  sources.oldfile = {old.data(), int32_t(old.size() - 1)};
  sources.newfile = {fresh.data(), int32_t(fresh.size() - 1)};
  lumdelta::SearchIndex ix;
  // An empty old file has nothing to index, so the finder then runs without one being set.
  if (sources.oldfile.length > 0) {
    if (!lumdelta::BuildCompactIndex(ix, sources.oldfile)) {
      std::fprintf(stderr, "no index\n");
      return 1;
    }
    sources.index = &ix;
  }
  const auto t1 = Clock::now();
  lum::Output nothing;
  lumdelta::PassOutput output;
  output.output = &nothing;
  lumdelta::Pass pass;
  pass.out = &output;
  lumdelta::CompactStreams streams;
  lumdelta::FindCompactSteps(sources, pass, streams);
  const auto t2 = Clock::now();
  // Comes after the last clock reading, so freeing the index is not counted in the finder's time.
  lumdelta::ReleaseSearchIndex(ix);  // as the driver can before compressing
  std::vector<unsigned char> made;
  const std::string problem = Rebuild(old, streams, made);
  // The sizes are compared before the bytes, which keeps memcmp within both buffers. Nothing is
  // written until this check has passed.
  if (!problem.empty() || made.size() != fresh.size() - 1 || std::memcmp(made.data(), fresh.data(), made.size()) != 0) {
    std::fprintf(stderr, "the streams do not make the new file: %s\n", problem.empty() ? "other bytes" : problem.c_str());
    return 1;
  }
  const std::string prefix = argv[3];
  if (!WriteWhole(prefix + ".control", streams.control) || !WriteWhole(prefix + ".differences", streams.differences) ||
      !WriteWhole(prefix + ".literals", streams.literals)) {
    std::fprintf(stderr, "cannot write the streams\n");
    return 1;
  }
  // Counts the copied bytes that differ from the old file; the remaining differences are zeros.
  size_t nonzero = 0;
  for (unsigned char b : streams.differences) nonzero += b != 0;
  std::printf("steps %u control %zu differences %zu (nonzero %zu) literals %zu index %.2f s find %.2f s\n",
              streams.steps, streams.control.size(), streams.differences.size(), nonzero, streams.literals.size(),
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
  return 0;
}
