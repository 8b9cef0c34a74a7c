// Compact entries of executables built by the host's compiler: a program
// and a shared library, each in a second version with a function and an
// array inserted near the start, so that the code and data behind them
// move. The references found in them, the predicted entry (codec 2) against
// the same pair without an image to predict from, the images inside an
// archive, headers that lie about their tables, and results that do not
// depend on the number of threads.
//
// The compiler runs on the build host; in a cross build (the programs under
// an emulator) that is still the x86-64 one. Where there is none, or it
// does not make x86-64 ELF files, the tests skip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bigendian.h"
#include "compactformat.h"
#include "elf.h"
#include "littleendian.h"
#include "lumdelta.h"
#include "lumfix.h"
#include "patchwriter.h"
#include "references.h"
#include "runprogram.h"
#include "tempdir.h"

extern char** environ;

namespace {

using lumtest::Bytes;
namespace exe = lum::exe;

const unsigned char* Data(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }
int64_t Length(const Bytes& b) { return int64_t(b.size()); }

// ---------------------------------------------------------------------------
// The fixtures.

// The program's source, valid C and C++: `count` functions that call the
// ones before them and count into a global array, a table of pointers to
// them (relocations), a switch of 24 dense cases (a jump table) and strings.
// `inserted`: a function and an initialised array more, in front of all of
// them. `library`: no main, and only the entry points visible, so that the
// calls inside stay direct.
std::string Source(bool inserted, bool library, int count = 80) {
  const std::string visible = library ? "__attribute__((visibility(\"default\"))) " : "";
  std::string s = "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
  s += "typedef long (*op_t)(long);\nlong counters[64];\n";
  s += "const char *names[] = {\"alpha\", \"beta\", \"gamma\", \"delta\", \"epsilon\", \"zeta\", \"eta\", \"theta\"};\n";
  if (inserted) {
    s += "long extra[16] = {3, 1, 4, 1, 5, 9, 2, 6};\n";
    s += "__attribute__((noinline)) long inserted(long x) {\n  long s = 0;\n"
         "  for (long i = 0; i < x; i++) { s += (i * 2654435761u) ^ (s >> 3); counters[i & 63] += s + extra[i & 15]; }\n"
         "  return s + (long)strlen(names[x & 7]);\n}\n";
  }
  for (int i = 0; i < count; i++) s += "__attribute__((noinline)) long f" + std::to_string(i) + "(long x);\n";
  for (int i = 0; i < count; i++) {
    const std::string n = std::to_string(i);
    s += "__attribute__((noinline)) long f" + n + "(long x) {\n  if (x <= 0) return " + n + ";\n";
    s += "  counters[" + std::to_string(i % 64) + "] += x;\n";
    if (i >= 1) s += "  if (x & " + std::to_string(1 << (i % 5)) + ") x = f" + std::to_string(i - 1) + "(x - 1);\n";
    if (i >= 3) s += "  if (x > " + std::to_string(i * 7) + ") x ^= f" + std::to_string(i - 3) + "(x >> 1);\n";
    s += "  return x * " + std::to_string(i + 3) + " + " + std::to_string(i * 11) + ";\n}\n";
  }
  s += "op_t ops[] = {";
  for (int i = 0; i < count; i++) s += (i ? ", f" : "f") + std::to_string(i);
  s += "};\n";
  s += visible + "__attribute__((noinline)) long dispatch(int op, long x) {\n  switch (op) {\n";
  for (int c = 0; c < 24; c++)
    s += "    case " + std::to_string(c) + ": return f" + std::to_string(c * 7 % count) + "(x) + " +
         std::to_string(c) + ";\n";
  s += "    default: return -1;\n  }\n}\n";
  s += visible + (library ? "long run(int argc, char **argv) {\n" : "int main(int argc, char **argv) {\n");
  s += "  long x = argc > 1 ? atol(argv[1]) : 5;\n  long s = 0;\n";
  if (inserted) s += "  s += inserted(x);\n";
  s += "  for (int i = 0; i < " + std::to_string(count) + "; i++) s += ops[i](x) + dispatch(i % 30, x);\n";
  s += "  printf(\"%ld %s\\n\", s, names[s & 7]);\n  return 0;\n}\n";
  return s;
}

bool OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// Starts a tool of the build host from PATH, its output into `log`: its
// process, or -1 when it cannot be started. Not RunProgram, which starts the
// programs under test through a cross build's emulator.
pid_t StartHostTool(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> store(args);
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Its exit status, or -1.
int WaitForHostTool(pid_t pid) {
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsX86_64Elf(const Bytes& b) {
  return b.size() > 64 && b.compare(0, 7, "\x7f" "ELF\x02\x01\x01") == 0 && exe::Le16(Data(b) + 18) == 62;
}

// The two versions of the program and of the library, compiled once for
// the suite; `skip` says why there are none.
struct Fixtures {
  std::string skip;
  Bytes oldexe, newexe, oldlib, newlib;
};

Fixtures Compile(const lumtest::TempDir& dir) {
  Fixtures f;
  std::string compiler;
  for (const char* name : {"cc", "c++"})
    if (compiler.empty() && OnPath(name)) compiler = name;
  if (compiler.empty()) {
    f.skip = "no cc or c++ on PATH";
    return f;
  }
  struct Build {
    const char* name;
    bool inserted, library;
    Bytes* out;
  } builds[] = {{"oldexe", false, false, &f.oldexe},
                {"newexe", true, false, &f.newexe},
                {"oldlib", false, true, &f.oldlib},
                {"newlib", true, true, &f.newlib}};
  // All four at once; each source as tool.c in a directory of its own, so
  // that the versions differ in what was inserted only, their file symbols
  // included.
  pid_t pids[4];
  for (size_t k = 0; k < 4; k++) {
    const Build& b = builds[k];
    const std::string sub = dir / b.name;
    mkdir(sub.c_str(), 0755);
    lumtest::WriteFile(sub + "/tool.c", Source(b.inserted, b.library));
    std::vector<std::string> args{compiler, "-O2", "-o", sub + "/tool"};
    if (b.library) args.insert(args.end(), {"-shared", "-fPIC", "-fvisibility=hidden"});
    args.push_back(sub + "/tool.c");
    pids[k] = StartHostTool(args, sub + "/log");
  }
  for (size_t k = 0; k < 4; k++) {
    const std::string sub = dir / builds[k].name;
    const int status = WaitForHostTool(pids[k]);
    if (status != 0 && f.skip.empty())
      f.skip = compiler + " failed (" + std::to_string(status) + "): " +
               (lumtest::FileExists(sub + "/log") ? lumtest::ReadFile(sub + "/log") : "");
    if (status != 0) continue;
    *builds[k].out = lumtest::ReadFile(sub + "/tool");
    if (!IsX86_64Elf(*builds[k].out) && f.skip.empty()) f.skip = compiler + " does not make x86-64 ELF files";
  }
  return f;
}

// ---------------------------------------------------------------------------
// What the finders give, compared and checked.

// The first difference between two results, or "" when they are the same.
std::string Difference(const std::vector<exe::Image>& a, const std::vector<exe::Image>& b) {
  if (a.size() != b.size()) return "image counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); i++) {
    const std::string at = "image " + std::to_string(i) + ": ";
    if (a[i].base != b[i].base || a[i].size != b[i].size || a[i].machine != b[i].machine) return at + "base, size or machine";
    if (a[i].loads.size() != b[i].loads.size()) return at + "load counts";
    for (size_t k = 0; k < a[i].loads.size(); k++) {
      const exe::Load &x = a[i].loads[k], &y = b[i].loads[k];
      if (x.vaddr != y.vaddr || x.memsz != y.memsz || x.offset != y.offset || x.filesz != y.filesz)
        return at + "load " + std::to_string(k);
    }
    if (a[i].parts.size() != b[i].parts.size()) return at + "part counts";
    for (size_t k = 0; k < a[i].parts.size(); k++) {
      const exe::Part &x = a[i].parts[k], &y = b[i].parts[k];
      if (x.role != y.role || x.offset != y.offset || x.size != y.size || x.strings != y.strings)
        return at + "part " + std::to_string(k);
    }
  }
  return "";
}

std::string Difference(const exe::References& a, const exe::References& b) {
  const std::string images = Difference(a.images, b.images);
  if (!images.empty()) return images;
  for (size_t i = 0; i < a.anchors.size() && i < b.anchors.size(); i++) {
    const exe::Anchors &x = a.anchors[i], &y = b.anchors[i];
    if (x.hasheader != y.hasheader || x.header != y.header || x.dynstr != y.dynstr || x.dynstrsize != y.dynstrsize ||
        x.strtab != y.strtab || x.strtabsize != y.strtabsize)
      return "anchors of image " + std::to_string(i);
  }
  if (a.anchors.size() != b.anchors.size()) return "anchor counts";
  if (a.tables != b.tables) return "jump tables";
  for (size_t k = 0; k < a.sites.size() && k < b.sites.size(); k++) {
    const exe::Site &x = a.sites[k], &y = b.sites[k];
    if (x.position != y.position || x.kind != y.kind || x.tail != y.tail || x.image != y.image)
      return "site " + std::to_string(k) + " at " + std::to_string(x.position) + " and " + std::to_string(y.position);
  }
  if (a.sites.size() != b.sites.size())
    return "site counts " + std::to_string(a.sites.size()) + " and " + std::to_string(b.sites.size());
  return "";
}

// What the finders promise of any file: every load, part and site inside
// the file, parts other than string tables and sites apart, sites ascending.
void ExpectInsideTheFile(const exe::References& refs, int64_t length) {
  for (const exe::Image& image : refs.images) {
    EXPECT_GE(image.base, 0);
    EXPECT_LE(image.base + image.size, length);
    EXPECT_LE(image.loads.size(), exe::MaxLoads);
    for (const exe::Load& load : image.loads) {
      EXPECT_GE(load.offset, 0);
      EXPECT_GE(load.filesz, 0);
      EXPECT_LE(image.base + load.offset + load.filesz, length);
      EXPECT_LE(uint64_t(load.filesz), load.memsz);
    }
    int64_t end = 0;
    std::vector<const exe::Part*> sorted;
    for (const exe::Part& part : image.parts) {
      EXPECT_GT(part.size, 0);
      EXPECT_GE(part.offset, 0);
      EXPECT_LE(image.base + part.offset + part.size, length);
      if (part.strings >= 0) {
        ASSERT_LT(size_t(part.strings), image.parts.size());
        EXPECT_EQ(image.parts[size_t(part.strings)].role, exe::Role::Strings);
      }
      if (part.role != exe::Role::Strings) sorted.push_back(&part);
    }
    std::sort(sorted.begin(), sorted.end(), [](const exe::Part* a, const exe::Part* b) { return a->offset < b->offset; });
    for (const exe::Part* part : sorted) {
      EXPECT_GE(part->offset, end) << "parts overlap";
      end = part->offset + part->size;
    }
  }
  int64_t clear = 0;
  for (const exe::Site& site : refs.sites) {
    ASSERT_LT(site.image, refs.images.size());
    EXPECT_GE(int64_t(site.position), clear) << "sites overlap or are out of order";
    clear = int64_t(site.position) + exe::KindsOf(exe::MachineX86_64, site.kind).width;
    EXPECT_LE(clear, length);
  }
}

exe::References Find(const Bytes& file, int threads) {
  exe::References refs;
  EXPECT_TRUE(exe::FindReferences(Data(file), Length(file), threads, &refs));
  return refs;
}

// ---------------------------------------------------------------------------
// Patch files.

// The codec byte of the one compact entry of `patch`, or -1.
int CodecOf(const Bytes& patch) {
  const size_t payload = size_t(lum::PatchHeaderSize + lum::EntryHeaderSize);
  if (patch.size() < payload + 1 || patch.compare(0, 4, "LDX3") != 0 ||
      lum::get32(Data(patch) + lum::EntryCountOffset) != 1 ||
      lum::get32(Data(patch) + lum::PatchHeaderSize + 16) != lum::compact::CompactEntryType)
    return -1;
  return Data(patch)[payload];
}

// The figures of a "predicted <kind> N of M right" line of VERBOSE.
bool Predicted(const std::string& out, const std::string& kind, long* right, long* sites) {
  const size_t at = out.find("predicted " + kind + " ");
  return at != std::string::npos &&
         sscanf(out.c_str() + at + 11 + kind.size(), " %ld of %ld right", right, sites) == 2;
}

int Collect(void* context, const char* text, size_t length) {
  static_cast<std::string*>(context)->append(text, length);
  return 0;
}

// A minimal ustar archive of `members` (name, bytes) in 512-byte blocks,
// with the offset of each member's bytes.
Bytes Tar(const std::vector<std::pair<std::string, Bytes>>& members, std::vector<int64_t>* offsets) {
  Bytes out;
  for (const auto& [name, bytes] : members) {
    Bytes header(512, '\0');
    const auto put = [&header](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    char size[12];
    snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(bytes.size()));
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, size);
    put(136, "00000000000");
    put(148, "        ");  // the checksum counts its own field as spaces
    put(156, "0");
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    char check[8];
    snprintf(check, sizeof check, "%06o", sum);
    put(148, std::string(check, 7));
    out += header;
    offsets->push_back(Length(out));
    out += bytes;
    out.append((512 - bytes.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

class Executables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    builddir = new lumtest::TempDir;
    fixtures = new Fixtures(Compile(*builddir));
  }
  static void TearDownTestSuite() {
    delete fixtures;
    delete builddir;
    fixtures = nullptr;
    builddir = nullptr;
  }
  void SetUp() override {
    if (!fixtures->skip.empty()) GTEST_SKIP() << fixtures->skip;
  }

  // lumdelta COMPACT on `old` and `neu`, in-process with `tuning`: the
  // patch file, empty after a failure.
  Bytes Make(const Bytes& old, const Bytes& neu, const lumdelta::Tuning& tuning = {}) {
    lumtest::WriteFile(dir / "old", old);
    lumtest::WriteFile(dir / "new", neu);
    remove((dir / "patch").c_str());
    lumdelta::Options options;
    options.coding = lumdelta::Coding::Compact;
    options.tuning = tuning;
    std::string printed;
    lum::Output out;
    out.write = Collect;
    out.context = &printed;
    const lum::Status status = lumdelta::LumDelta((dir / "old").c_str(), (dir / "new").c_str(),
                                                  (dir / "patch").c_str(), options, out, nullptr);
    EXPECT_EQ(status, lum::Status::Ok) << printed;
    return status == lum::Status::Ok ? lumtest::ReadFile(dir / "patch") : Bytes();
  }

  // The new file that lumfix makes of `old` and `patch`, in-process.
  Bytes Fix(const Bytes& old, const Bytes& patch) {
    lumtest::WriteFile(dir / "old", old);
    lumtest::WriteFile(dir / "patch", patch);
    remove((dir / "fixed").c_str());
    lumfix::Options options;
    options.quiet = true;
    std::string printed, failure;
    lum::Output out;
    out.write = Collect;
    out.context = &printed;
    const lum::Status status =
        lumfix::LumFix((dir / "old").c_str(), (dir / "patch").c_str(), (dir / "fixed").c_str(), options, out, &failure);
    EXPECT_EQ(status, lum::Status::Ok) << failure;
    return lumtest::FileExists(dir / "fixed") ? lumtest::ReadFile(dir / "fixed") : Bytes();
  }

  // The same through the programs: lumdelta's output (VERBOSE) and the
  // patch file; then lumfix, which must rebuild `neu`.
  Bytes MakeAndApplyWithThePrograms(const Bytes& old, const Bytes& neu, std::string* verbose) {
    lumtest::WriteFile(dir / "old", old);
    lumtest::WriteFile(dir / "new", neu);
    remove((dir / "patch").c_str());
    remove((dir / "fixed").c_str());
    const lumtest::RunResult made =
        lumtest::RunProgram(LUMDELTA_PATH, {"old", "new", "patch", "COMPACT", "VERBOSE"}, dir.path());
    EXPECT_EQ(made.status, 0) << made.out;
    *verbose = made.out;
    const lumtest::RunResult fixed = lumtest::RunProgram(LUMFIX_PATH, {"old", "patch", "fixed"}, dir.path());
    EXPECT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_TRUE(lumtest::FileExists(dir / "fixed") && lumtest::ReadFile(dir / "fixed") == neu)
        << "lumfix did not rebuild the new file";
    return lumtest::FileExists(dir / "patch") ? lumtest::ReadFile(dir / "patch") : Bytes();
  }

  static lumtest::TempDir* builddir;
  static Fixtures* fixtures;
  lumtest::TempDir dir;
};

lumtest::TempDir* Executables::builddir = nullptr;
Fixtures* Executables::fixtures = nullptr;

TEST_F(Executables, FindsTheMainKindsOfReferences) {
  using exe::Kind;
  for (const Bytes* file : {&fixtures->oldexe, &fixtures->oldlib}) {
    SCOPED_TRACE(file == &fixtures->oldexe ? "program" : "library");
    const exe::References refs = Find(*file, 1);
    ASSERT_EQ(refs.images.size(), 1u);
    EXPECT_EQ(refs.images[0].base, 0);
    EXPECT_EQ(refs.images[0].size, Length(*file));  // the section headers come last
    EXPECT_EQ(refs.images[0].machine, exe::MachineX86_64);
    ExpectInsideTheFile(refs, Length(*file));
    long count[exe::KindCount] = {};
    for (const exe::Site& site : refs.sites) count[int(site.kind)]++;
    // 80 functions of up to two calls each, counters read and written, a
    // table of 80 function pointers (relocated in place), symbols and
    // unwind records for each, and the switch's 24 cases in one table.
    EXPECT_GE(count[int(Kind::Branch)], 100);
    EXPECT_GE(count[int(Kind::RipOperand)], 80);
    EXPECT_GE(count[int(Kind::RelocatedSlot)], 80);
    EXPECT_GE(count[int(Kind::RelocationOffset)], 80);
    EXPECT_GE(count[int(Kind::RelocationAddend)], 80);
    EXPECT_GE(count[int(Kind::SymbolValue)], 80);
    EXPECT_GE(count[int(Kind::StaticName)], 80);
    EXPECT_GE(count[int(Kind::DynamicPointer)], 5);
    EXPECT_GE(count[int(Kind::UnwindPointer)], 80);
    EXPECT_GE(count[int(Kind::UnwindTable)], 160);
    EXPECT_GE(count[int(Kind::SwitchEntry)], 24);
    EXPECT_GE(refs.tables.size(), 1u);
    EXPECT_TRUE(refs.anchors[0].hasheader);
    EXPECT_GE(refs.anchors[0].dynstr, 0);
    EXPECT_GE(refs.anchors[0].strtab, 0);
  }
}

TEST_F(Executables, PredictedEntriesRoundTripAndBeatThePlainCodec) {
  const struct {
    const char* what;
    const Bytes &old, &neu;
  } pairs[] = {{"program", fixtures->oldexe, fixtures->newexe}, {"library", fixtures->oldlib, fixtures->newlib}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    std::string verbose;
    const Bytes predicted = MakeAndApplyWithThePrograms(pair.old, pair.neu, &verbose);
    EXPECT_EQ(CodecOf(predicted), int(lum::compact::Codec::LzmaPredicted));
    // The copies take most references whole, and the prediction gets them right.
    for (const char* kind : {"branches", "rip operands", "relocated words", "symbol values", "unwind pointers",
                             "unwind table", "jump tables"}) {
      long right = 0, sites = 0;
      EXPECT_TRUE(Predicted(verbose, kind, &right, &sites)) << kind << " not listed:\n" << verbose;
      EXPECT_GE(sites, 20) << kind;
      EXPECT_GE(right * 10, sites * 9) << kind << ": " << right << " of " << sites;
    }
    // The baseline: the same pair with the old file's ELF class damaged,
    // one byte, so that it holds no image to predict from and the entry
    // takes the plain codec.
    Bytes damaged = pair.old;
    damaged[4] = 1;
    const Bytes plain = MakeAndApplyWithThePrograms(damaged, pair.neu, &verbose);
    EXPECT_EQ(CodecOf(plain), int(lum::compact::Codec::Lzma));
    EXPECT_LT(predicted.size() * 4, plain.size() * 3)
        << "predicted " << predicted.size() << " bytes, plain " << plain.size();
  }
}

TEST_F(Executables, ImagesInsideAnArchive) {
  const Bytes readme = "A tool and its library.\n" + std::string(700, '-') + "\n";
  const auto archive = [&](const Bytes& tool, const Bytes& library, std::vector<int64_t>* offsets) {
    return Tar({{"README", readme},
                {"data/table.bin", lumtest::Noise(3000, 5)},
                {"bin/tool", tool},
                {"lib/libtool.so", library},
                {"NEWS", "nothing new\n"}},
               offsets);
  };
  std::vector<int64_t> offsets, newoffsets;
  const Bytes old = archive(fixtures->oldexe, fixtures->oldlib, &offsets);
  const Bytes neu = archive(fixtures->newexe, fixtures->newlib, &newoffsets);

  // Both images where their members begin, read as in files of their own.
  const std::vector<exe::Image> images = exe::FindImages(Data(old), Length(old));
  ASSERT_EQ(images.size(), 2u);
  std::vector<exe::Image> alone = exe::FindImages(Data(fixtures->oldexe), Length(fixtures->oldexe));
  const std::vector<exe::Image> library = exe::FindImages(Data(fixtures->oldlib), Length(fixtures->oldlib));
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(library.size(), 1u);
  alone.push_back(library[0]);
  alone[0].base = offsets[2];
  alone[1].base = offsets[3];
  EXPECT_EQ(Difference(images, alone), "");

  // Their references, each where it lies in the archive.
  const exe::References refs = Find(old, 1);
  ExpectInsideTheFile(refs, Length(old));
  std::vector<exe::Site> expected;
  std::vector<uint32_t> tables;
  uint16_t index = 0;
  for (const Bytes* member : {&fixtures->oldexe, &fixtures->oldlib}) {
    const int64_t base = offsets[2 + index];
    const exe::References own = Find(*member, 1);
    for (exe::Site site : own.sites) {
      site.position += uint32_t(base);
      site.image = index;
      expected.push_back(site);
    }
    for (uint32_t t : own.tables) tables.push_back(t + uint32_t(base));
    EXPECT_EQ(refs.anchors[index].dynstr, own.anchors[0].dynstr + base);
    EXPECT_EQ(refs.anchors[index].header, own.anchors[0].header);
    index++;
  }
  exe::References shifted = refs;
  shifted.sites = expected;
  shifted.tables = tables;
  EXPECT_EQ(Difference(refs, shifted), "");

  std::string verbose;
  const Bytes patch = MakeAndApplyWithThePrograms(old, neu, &verbose);
  EXPECT_EQ(CodecOf(patch), int(lum::compact::Codec::LzmaPredicted));

  // New archives whose images are not those of the old one in its order:
  // the entry pairs old and new images by where the copies take them.
  std::vector<int64_t> unused;
  const struct {
    const char* what;
    Bytes neu;
  } others[] = {
      {"the library first", Tar({{"lib/libtool.so", fixtures->newlib}, {"README", readme}, {"bin/tool", fixtures->newexe}},
                                &unused)},
      {"the library gone", Tar({{"README", readme}, {"bin/tool", fixtures->newexe}}, &unused)},
      {"the program twice, a member in front",
       Tar({{"NEWS", lumtest::Noise(1500, 8)}, {"bin/tool", fixtures->newexe}, {"bin/tool.old", fixtures->oldexe},
            {"lib/libtool.so", fixtures->newlib}},
           &unused)},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    MakeAndApplyWithThePrograms(old, other.neu, &verbose);
  }
}

// ---------------------------------------------------------------------------
// Headers that lie.

// The fixture's headers, as the test reads them to change them.
struct Section {
  std::string name;
  uint32_t index, type, link;
  uint64_t offset, size;
  size_t header;  // file offset of its section header
};
struct Layout {
  uint64_t phoff, shoff;
  uint32_t phnum, shnum, shstrndx;
  std::vector<Section> sections;
  std::vector<size_t> loads;  // file offsets of the PT_LOAD program headers
  size_t dynamicheader = 0;   // of PT_DYNAMIC
  const Section& operator[](const std::string& name) const {
    for (const Section& s : sections)
      if (s.name == name) return s;
    throw std::runtime_error("no section " + name);
  }
};

Layout Read(const Bytes& file) {
  const unsigned char* b = Data(file);
  Layout l;
  l.phoff = exe::Le64(b + 32);
  l.shoff = exe::Le64(b + 40);
  l.phnum = exe::Le16(b + 56);
  l.shnum = exe::Le16(b + 60);
  l.shstrndx = exe::Le16(b + 62);
  for (uint32_t i = 0; i < l.phnum; i++) {
    const size_t at = size_t(l.phoff) + i * 56;
    if (exe::Le32(b + at) == 1) l.loads.push_back(at);
    if (exe::Le32(b + at) == 2) l.dynamicheader = at;
  }
  const unsigned char* names = b + exe::Le64(b + l.shoff + l.shstrndx * 64 + 24);
  for (uint32_t i = 0; i < l.shnum; i++) {
    const size_t at = size_t(l.shoff) + i * 64;
    l.sections.push_back(Section{reinterpret_cast<const char*>(names + exe::Le32(b + at)), i, exe::Le32(b + at + 4),
                                 exe::Le32(b + at + 40), exe::Le64(b + at + 24), exe::Le64(b + at + 32), at});
  }
  return l;
}

void Put16(Bytes& b, uint64_t at, uint32_t v) {
  b[size_t(at)] = char(v);
  b[size_t(at) + 1] = char(v >> 8);
}
void Put32(Bytes& b, uint64_t at, uint32_t v) { exe::PutLe32(reinterpret_cast<unsigned char*>(&b[size_t(at)]), v); }
void Put64(Bytes& b, uint64_t at, uint64_t v) { exe::PutLe64(reinterpret_cast<unsigned char*>(&b[size_t(at)]), v); }
uint32_t Get32(const Bytes& b, uint64_t at) { return exe::Le32(Data(b) + at); }
uint64_t Get64(const Bytes& b, uint64_t at) { return exe::Le64(Data(b) + at); }

// The starts of the records of .eh_frame (32-bit lengths), up to its terminator.
std::vector<uint64_t> Records(const Bytes& b, const Section& eh) {
  std::vector<uint64_t> records;
  for (uint64_t r = eh.offset; r + 8 <= eh.offset + eh.size && Get32(b, r) != 0; r += 4 + Get32(b, r))
    records.push_back(r);
  return records;
}

TEST_F(Executables, HeadersThatLieAreReadWithinTheFileAndStillRoundTrip) {
  const Bytes& fixture = fixtures->oldexe;
  const Layout l = Read(fixture);
  const uint64_t length = fixture.size();
  const Section &text = l[".text"], &eh = l[".eh_frame"], &hdr = l[".eh_frame_hdr"], &dynamic = l[".dynamic"],
                &symtab = l[".symtab"], &strtab = l[".strtab"], &dynsym = l[".dynsym"], &rela = l[".rela.dyn"],
                &names = l[".shstrtab"];
  const std::vector<uint64_t> records = Records(fixture, eh);
  ASSERT_GE(records.size(), 10u);
  ASSERT_EQ(l.loads.size(), 4u);  // text, read-only data and data apart, as the linker lays them out
  ASSERT_EQ(l.shoff + l.shnum * 64, length);
  const uint64_t top = ~uint64_t(0);

  using Change = std::function<void(Bytes&)>;
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      // The ELF header's tables.
      {"program headers past the end", [&](Bytes& b) { Put64(b, 32, length - 20); }},
      {"program header offset near 2^64", [&](Bytes& b) { Put64(b, 32, top - 55); }},
      {"65535 program headers", [&](Bytes& b) { Put16(b, 56, 0xffff); }},
      {"program headers of 32 bytes", [&](Bytes& b) { Put16(b, 54, 32); }},
      {"program headers over the ELF header", [&](Bytes& b) { Put64(b, 32, 0), Put16(b, 56, 12); }},
      {"no program headers", [&](Bytes& b) { Put16(b, 56, 0); }},
      {"section headers past the end", [&](Bytes& b) { Put64(b, 40, length - 100); }},
      {"section header offset near 2^63", [&](Bytes& b) { Put64(b, 40, (uint64_t(1) << 63) - 64); }},
      {"section header offset near 2^31", [&](Bytes& b) { Put64(b, 40, 0x7fffffc0); }},
      {"65535 section headers", [&](Bytes& b) { Put16(b, 60, 0xffff); }},
      {"one section header more than the file holds", [&](Bytes& b) { Put16(b, 60, l.shnum + 1); }},
      {"section headers of 40 bytes", [&](Bytes& b) { Put16(b, 58, 40); }},
      {"section headers over the program headers", [&](Bytes& b) { Put64(b, 40, l.phoff); }},
      {"both tables inside .text", [&](Bytes& b) { Put64(b, 32, text.offset), Put64(b, 40, text.offset); }},
      {"no section headers: the segments instead", [&](Bytes& b) { Put16(b, 60, 0); }},
      {"no section headers and a dynamic segment to the end without its terminator",
       [&](Bytes& b) {
         Put16(b, 60, 0);
         Put64(b, l.dynamicheader + 32, length - Get64(b, l.dynamicheader + 8));
         for (uint64_t e = dynamic.offset; e + 16 <= dynamic.offset + dynamic.size; e += 16)
           if (Get64(b, e) == 0) Put64(b, e, 21);
       }},
      {"section name table index out of range", [&](Bytes& b) { Put16(b, 62, 0xffff); }},
      {"section name table index one past the last section", [&](Bytes& b) { Put16(b, 62, l.shnum); }},
      {"section name table index naming .text", [&](Bytes& b) { Put16(b, 62, text.index); }},
      {"section name table of 2^63 bytes", [&](Bytes& b) { Put64(b, names.header + 32, uint64_t(1) << 63); }},
      {"section name table cut inside .eh_frame's name",
       [&](Bytes& b) { Put64(b, names.header + 32, Get32(b, eh.header) + 4); }},
      {"an ELF header in the last 64 bytes, its tables out of range",
       [&](Bytes& b) { b += b.substr(0, 64); }},
      // Sections.
      {".text one byte past the end", [&](Bytes& b) { Put64(b, text.header + 32, length - text.offset + 1); }},
      {".text at 2^31", [&](Bytes& b) { Put64(b, text.header + 24, 0x7ffffff0); }},
      {".text whose end wraps past 2^64",
       [&](Bytes& b) { Put64(b, text.header + 24, uint64_t(1) << 63), Put64(b, text.header + 32, uint64_t(1) << 63); }},
      {".text over the whole file", [&](Bytes& b) { Put64(b, text.header + 24, 0), Put64(b, text.header + 32, length); }},
      {"every section over .eh_frame",
       [&](Bytes& b) {
         for (const Section& s : l.sections)
           if (s.index != names.index) Put64(b, s.header + 24, eh.offset), Put64(b, s.header + 32, eh.size);
       }},
      {".symtab linked to itself", [&](Bytes& b) { Put32(b, symtab.header + 40, symtab.index); }},
      {".dynsym linked past the last section", [&](Bytes& b) { Put32(b, dynsym.header + 40, 0xffffffff); }},
      {".symtab linked to .text", [&](Bytes& b) { Put32(b, symtab.header + 40, text.index); }},
      {".strtab of 2^63 bytes", [&](Bytes& b) { Put64(b, strtab.header + 32, uint64_t(1) << 63); }},
      {".strtab of one byte", [&](Bytes& b) { Put64(b, strtab.header + 32, 1); }},
      {"symbols with the largest names and values",
       [&](Bytes& b) {
         for (uint64_t e = symtab.offset + 24; e + 24 <= symtab.offset + symtab.size; e += 24)
           Put32(b, e, 0xffffffff), Put16(b, e + 6, 1), Put64(b, e + 8, top - (e & 15));
       }},
      {".rela.dyn to the end of the file", [&](Bytes& b) { Put64(b, rela.header + 32, length - rela.offset); }},
      {"relocations naming the edges of the loads",
       [&](Bytes& b) {
         std::vector<uint64_t> edges{0, top, top - 7};
         for (size_t at : l.loads) {
           const uint64_t vaddr = Get64(b, at + 16), filesz = Get64(b, at + 32), memsz = Get64(b, at + 40);
           for (uint64_t back : {8, 7, 4, 1, 0}) edges.push_back(vaddr + filesz - back);
           edges.push_back(vaddr + memsz);
           edges.push_back(vaddr - 1);
         }
         size_t k = 0;
         for (uint64_t e = rela.offset; e + 24 <= rela.offset + rela.size; e += 24, k++) {
           Put64(b, e, edges[k % edges.size()]);
           Put64(b, e + 8, 8);  // R_X86_64_RELATIVE: the word and the addend are read
           Put64(b, e + 16, edges[(k + 3) % edges.size()]);
         }
       }},
      // Call frame information.
      {"an FDE whose CIE pointer names itself", [&](Bytes& b) { Put32(b, records[1] + 4, 4); }},
      {"FDEs whose CIE pointers name the record before",
       [&](Bytes& b) {
         for (size_t k = 2; k < records.size(); k++) Put32(b, records[k] + 4, uint32_t(records[k] + 4 - records[k - 1]));
       }},
      {"an FDE whose CIE pointer reaches before the file", [&](Bytes& b) { Put32(b, records[1] + 4, 0xfffffff0); }},
      {"a first record of 2^32 - 2 bytes", [&](Bytes& b) { Put32(b, eh.offset, 0xfffffffe); }},
      {"a 64-bit record length of 2^64 - 1", [&](Bytes& b) { Put32(b, eh.offset, 0xffffffff), Put64(b, eh.offset + 4, top); }},
      {"a 64-bit record length of 2^63",
       [&](Bytes& b) { Put32(b, eh.offset, 0xffffffff), Put64(b, eh.offset + 4, uint64_t(1) << 63); }},
      {"the last record one byte past the section",
       [&](Bytes& b) { Put32(b, records.back(), uint32_t(eh.offset + eh.size - records.back() - 3)); }},
      {"a CIE whose numbers never end",
       [&](Bytes& b) {
         const uint64_t from = records[0] + 9 + strlen(b.data() + records[0] + 9) + 1;
         for (uint64_t p = from; p < records[0] + 4 + Get32(b, records[0]); p++) b[size_t(p)] = char(0x80);
       }},
      {"a CIE whose augmentation never ends",
       [&](Bytes& b) {
         for (uint64_t p = records[0] + 9; p < records[0] + 4 + Get32(b, records[0]); p++) b[size_t(p)] = 'z';
       }},
      {".eh_frame_hdr with 2^32 - 1 entries", [&](Bytes& b) { Put32(b, hdr.offset + 8, 0xffffffff); }},
      {".eh_frame_hdr entries far outside the image",
       [&](Bytes& b) {
         for (uint64_t p = hdr.offset + 12; p + 4 <= hdr.offset + hdr.size; p += 4) Put32(b, p, 0x7fffffff);
       }},
      // The dynamic section.
      {".dynamic without its terminator",
       [&](Bytes& b) {
         for (uint64_t e = dynamic.offset; e + 16 <= dynamic.offset + dynamic.size; e += 16)
           if (Get64(b, e) == 0) Put64(b, e, 21);
       }},
      {".dynamic without its terminator, to the end of the file",
       [&](Bytes& b) {
         for (uint64_t e = dynamic.offset; e + 16 <= dynamic.offset + dynamic.size; e += 16)
           if (Get64(b, e) == 0) Put64(b, e, 21);
         Put64(b, dynamic.header + 32, length - dynamic.offset);
       }},
      {"dynamic pointers at the top of the address space",
       [&](Bytes& b) {
         for (uint64_t e = dynamic.offset; e + 16 <= dynamic.offset + dynamic.size; e += 16) Put64(b, e + 8, top - (e & 7));
       }},
      // Program headers.
      {"a load with more file bytes than memory",
       [&](Bytes& b) { Put64(b, l.loads[1] + 32, Get64(b, l.loads[1] + 40) + 1); }},
      {"a load across the top of the address space", [&](Bytes& b) { Put64(b, l.loads[1] + 16, top - 0x100); }},
      {"a load that ends at the top of the address space",
       [&](Bytes& b) { Put64(b, l.loads[3] + 16, top - Get64(b, l.loads[3] + 40)); }},
      {"loads at address 0 and at the top",
       [&](Bytes& b) {
         Put64(b, l.loads[1] + 16, 0);
         Put64(b, l.loads[2] + 16, top - Get64(b, l.loads[2] + 40));
       }},
      {"a load past the end of the file", [&](Bytes& b) { Put64(b, l.loads[3] + 8, length - 10); }},
      {"two loads over the same file bytes",
       [&](Bytes& b) {
         for (uint64_t field : {8, 32, 40}) Put64(b, l.loads[2] + field, Get64(b, l.loads[1] + field));
       }},
      {"a first load whose memory spans every address",
       [&](Bytes& b) { Put64(b, l.loads[0] + 16, 0), Put64(b, l.loads[0] + 40, top); }},
      {"more loads than are read, over .text",
       [&](Bytes& b) {
         const uint32_t count = uint32_t(std::min<uint64_t>(text.size / 56, 0xffff));
         Put64(b, 32, text.offset);
         Put16(b, 56, count);
         for (uint32_t k = 0; k < count; k++) {
           const uint64_t at = text.offset + k * 56;
           Put32(b, at, 1), Put32(b, at + 4, 5);
           Put64(b, at + 8, (k * 0x1000) % length), Put64(b, at + 16, k * 0x800);
           Put64(b, at + 32, 0x1000), Put64(b, at + 40, 0x1000);
         }
       }},
  };
  struct Variant {
    std::string what;
    Bytes bytes;
  };
  std::vector<Variant> variants;
  for (const auto& c : cases) {
    Bytes b = fixture;
    c.change(b);
    variants.push_back({c.what, b});
  }
  // The file cut short: inside the ELF header, behind it, inside the
  // program headers, inside .text and .eh_frame, at and inside the section
  // headers, one byte short.
  for (uint64_t cut : {uint64_t(40), uint64_t(64), l.phoff + 56 * 2 + 10, text.offset + text.size / 2,
                       eh.offset + eh.size / 2, l.shoff, l.shoff + 100, length - 1})
    variants.push_back({"cut at " + std::to_string(cut), fixture.substr(0, size_t(cut))});

  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    ASSERT_NE(v.bytes, fixture);
    EXPECT_EQ(Difference(exe::FindImages(Data(v.bytes), Length(v.bytes)), exe::FindImages(Data(v.bytes), Length(v.bytes))),
              "");
    const exe::References one = Find(v.bytes, 1);
    EXPECT_EQ(Difference(one, Find(v.bytes, 4)), "") << "1 and 4 threads";
    EXPECT_EQ(Difference(one, Find(v.bytes, 1)), "") << "a second call";
    ExpectInsideTheFile(one, Length(v.bytes));
    // The lying file as the old one and as the new one of an entry.
    EXPECT_TRUE(Fix(v.bytes, Make(v.bytes, fixtures->newexe)) == fixtures->newexe) << "from the lying file";
    EXPECT_TRUE(Fix(fixtures->newexe, Make(fixtures->newexe, v.bytes)) == v.bytes) << "to the lying file";
  }
}

// ---------------------------------------------------------------------------
// Threads. lumdelta takes as many as the machine has cores; neither program
// nor environment variable sets the count, so the runs here set it in-process
// through the tuning.

TEST_F(Executables, SameReferencesAndPatchesOnEveryThreadCount) {
  std::vector<int64_t> offsets;
  const Bytes archive =
      Tar({{"bin/tool", fixtures->oldexe}, {"lib/libtool.so", fixtures->oldlib}, {"bin/tool2", fixtures->newexe}},
          &offsets);
  for (const Bytes* file : std::vector<const Bytes*>{&fixtures->oldexe, &fixtures->oldlib, &archive}) {
    const exe::References one = Find(*file, 1);
    ASSERT_FALSE(one.sites.empty());
    for (int threads : {2, 7, 0}) EXPECT_EQ(Difference(one, Find(*file, threads)), "") << threads << " threads";
  }

  // The entry of the pair, walked whole and (a short half) in two halves.
  for (int32_t half : {int32_t(4) << 20, int32_t(4096)}) {
    SCOPED_TRACE("halves from " + std::to_string(2 * half) + " bytes");
    lumdelta::Tuning tuning;
    tuning.compacthalf = half;
    tuning.compactthreads = 1;
    const Bytes first = Make(fixtures->oldexe, fixtures->newexe, tuning);
    EXPECT_EQ(CodecOf(first), int(lum::compact::Codec::LzmaPredicted));
    EXPECT_TRUE(Fix(fixtures->oldexe, first) == fixtures->newexe);
    for (int threads : {2, 7}) {
      tuning.compactthreads = threads;
      EXPECT_TRUE(Make(fixtures->oldexe, fixtures->newexe, tuning) == first) << threads << " threads";
    }
  }
}

}  // namespace
