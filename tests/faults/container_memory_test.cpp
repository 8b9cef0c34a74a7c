// Memory the standard library's containers cannot have. operator new is
// replaced in this test program so that it throws std::bad_alloc where a test
// says: on the threads the optimiser's passes run on, or in the calling
// thread from its n-th allocation on. Whatever fails, the call ends through
// its cleanup with status 15 and "Not enough memory" (or succeeds), nothing is
// thrown out of the library, and the files are as after any failure: a patch
// file the call created is gone, an existing one is as it was, and a new file
// of lum_apply does not stay behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "lum.h"
#include "lumdelta.h"
#include "patchwriter.h"
#include "tempdir.h"

namespace {

enum class Refusing { Nothing, OtherThreads, FromCount };
std::atomic<Refusing> refusing{Refusing::Nothing};
thread_local bool calling = false;  // the test's thread, which makes the calls
std::atomic<long> granted{0};       // FromCount: allocations of the calling thread still granted

bool Refuse() {
  switch (refusing.load(std::memory_order_relaxed)) {
    case Refusing::OtherThreads: return !calling;
    case Refusing::FromCount: return calling && granted.fetch_sub(1) <= 0;
    case Refusing::Nothing: break;
  }
  return false;
}

// Null when refused or when malloc fails.
void* Allocate(std::size_t size) { return Refuse() ? nullptr : malloc(size == 0 ? 1 : size); }

}  // namespace

// Every form a library call may use, the nothrow ones too (a sanitizer's
// runtime has its own, which must not meet the deletes below). They allocate
// with malloc and release with free, which GCC takes for a mismatch once it
// has inlined them into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

using lumtest::Bytes;
using lumtest::FileExists;
using lumtest::ReadFile;
using lumtest::WriteFile;

// Refuses as asked while it lives.
struct Refusal {
  Refusal(Refusing how, long grant = 0) {
    calling = true;
    granted = grant;
    refusing = how;
  }
  ~Refusal() { refusing = Refusing::Nothing; }
};

class ContainerMemory : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  std::string home;
  const Bytes old = Repeating(40000, 1), neu = Revise(old, 2);
  const Bytes otherold = Repeating(9000, 3), othernew = Revise(otherold, 4);
  Bytes existing;  // a patch file with an entry for another old file
  // Where the calls print: a stream, which takes the text without operator
  // new (a callback of the test's would allocate in the calling thread).
  FILE* sink = nullptr;
  lum_output output{};

  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home = cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    WriteFile("old", old);
    WriteFile("new", neu);
    WriteFile("otherold", otherold);
    WriteFile("othernew", othernew);
    ASSERT_EQ(lum_make("otherold", "othernew", "p.pch", nullptr, nullptr, nullptr), LUM_OK);
    existing = ReadFile("p.pch");
    sink = fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    output.file = sink;
  }
  void TearDown() override {
    if (sink != nullptr) fclose(sink);
    ASSERT_EQ(chdir(home.c_str()), 0);
  }

  // Noise with stretches that recur, so that finders meet many candidates.
  static Bytes Repeating(size_t n, uint32_t seed) {
    Bytes out = lumtest::Noise(n, seed);
    for (size_t at = 3000; at + 700 < n; at += 2500) out.replace(at, 700, out, at % 1400, 700);
    return out;
  }
  static Bytes Revise(const Bytes& from, uint32_t seed) {
    Bytes out = from;
    for (size_t at = 250; at + 4 < out.size(); at += 1100) out.replace(at, 4, lumtest::Noise(4, seed + uint32_t(at)));
    out.insert(out.size() / 3, lumtest::Noise(2000, seed));
    return out;
  }

  void PutPatchFile(bool held) {
    if (held)
      WriteFile("p.pch", existing);
    else
      remove("p.pch");
  }

  // The patch file after a failed call: as it was, or gone.
  void ExpectPatchFileAsFound(bool held, const std::string& context) {
    if (held)
      EXPECT_TRUE(ReadFile("p.pch") == existing) << context << ": the patch file changed";
    else
      EXPECT_FALSE(FileExists("p.pch")) << context << ": the created patch file stayed";
  }

  // The patch file after a successful call: its new entry rebuilds the new file.
  void ExpectEntryApplies(const std::string& context) {
    remove("rebuilt");
    EXPECT_EQ(lum_apply("old", "p.pch", "rebuilt", LUM_QUIET, nullptr, nullptr), LUM_OK) << context;
    EXPECT_TRUE(ReadFile("rebuilt") == neu) << context;
  }
};

// Every pass of AUTO and AUTO DEEP fails on its threads: the run ends with
// the passes' failure, as it would for any other failure of a pass.
TEST_F(ContainerMemory, PassThreadsWithoutMemoryFailTheRun) {
  for (const lumdelta::Coding coding : {lumdelta::Coding::Auto, lumdelta::Coding::AutoDeep})
    for (const bool held : {false, true}) {
      const std::string context =
          std::string(coding == lumdelta::Coding::Auto ? "AUTO" : "AUTO DEEP") + (held ? ", appending" : "");
      PutPatchFile(held);
      lumdelta::Options options;
      options.coding = coding;
      options.tuning.passthreads = 3;
      lum::Output out;
      std::string printed;
      lum::Status status;
      {
        const Refusal refusal(Refusing::OtherThreads);
        status = lumdelta::LumDelta("old", "new", "p.pch", options, out, &printed);
      }
      EXPECT_EQ(status, lum::Status::Failed) << context;
      EXPECT_EQ(printed, "Not enough memory\n") << context;
      ExpectPatchFileAsFound(held, context);
    }
}

// Each allocation of the calling thread fails in turn, from the first to past
// the last a call makes (every one while they are few, then a spread): each
// call either succeeds with a correct file or fails with "Not enough memory"
// and leaves the files as it found them.
TEST_F(ContainerMemory, EveryAllocationOfACallMayFail) {
  const struct {
    const char* name;
    lum_make_options options;
    bool held;
  } makes[] = {
      {"quick mode", {LUM_CODING_QUICK, 0, 0, 0}, false},
      {"MODE 1, appending", {LUM_CODING_MODE, 1, 0, 0}, true},
      {"MODE 3", {LUM_CODING_MODE, 3, 0, 0}, false},
      {"AUTO VERBOSE, appending", {LUM_CODING_AUTO, 0, 0, 1}, true},
  };
  const auto sweep = [](const std::string& name, auto prepare, auto call, auto check) {
    long total;
    {
      prepare();
      const Refusal counting(Refusing::FromCount, LONG_MAX);
      EXPECT_EQ(call(nullptr), LUM_OK) << name << ", nothing refused";
      total = LONG_MAX - granted;
    }
    const long stride = std::max(1L, total / 150);
    for (long n = 0; n <= total; n += n < 60 ? 1 : stride) {
      prepare();
      lum_result result;
      lum_status status;
      {
        const Refusal refusal(Refusing::FromCount, n);
        status = call(&result);
      }
      const std::string context = name + ", allocation " + std::to_string(n + 1) + " of " + std::to_string(total);
      EXPECT_TRUE(status == LUM_OK || status == LUM_FAILED) << context << ": " << status;
      if (status != LUM_OK) {
        EXPECT_STREQ(result.message, "Not enough memory") << context;
      }
      check(status == LUM_OK, context);
    }
  };
  for (const auto& m : makes) {
    sweep(
        m.name, [&] { PutPatchFile(m.held); },
        [&](lum_result* result) { return lum_make("old", "new", "p.pch", &m.options, &output, result); },
        [&](bool succeeded, const std::string& context) {
          if (succeeded)
            ExpectEntryApplies(context);
          else
            ExpectPatchFileAsFound(m.held, context);
        });
  }
  // lum_apply, RECURSIVE over two entries (with a hand-over between them).
  WriteFile("p.pch", existing);
  ASSERT_EQ(lum_make("othernew", "old", "p.pch", nullptr, nullptr, nullptr), LUM_OK);
  sweep(
      "lum_apply RECURSIVE", [] { remove("out"); },
      [&](lum_result* result) { return lum_apply("otherold", "p.pch", "out", LUM_RECURSIVE, &output, result); },
      [&](bool succeeded, const std::string& context) {
        if (succeeded)
          EXPECT_TRUE(ReadFile("out") == old) << context;
        else
          EXPECT_FALSE(FileExists("out")) << context << ": the new file stayed";
      });
}

}  // namespace
