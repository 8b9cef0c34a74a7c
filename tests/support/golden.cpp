/*
 * Checks a program's output against a stored file, or rewrites that file when the environment asks
 * for it. ExpectGolden loads the file, then either updates it or looks for the first differing
 * byte and reports it with its line, column and surroundings. Failures are added without ending
 * the test, so the caller runs on after a mismatch.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lumtest {

namespace {

bool Updating() {
  const char* v = getenv("LUM_UPDATE_GOLDEN");
  return v != nullptr && strcmp(v, "1") == 0;
}

// False means the file could not be opened, and `bytes` is then untouched. An empty file loads as
// an empty string and counts as present.
bool Load(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

// The first offset where `a` and `b` differ (the shorter one's size when one
// is a prefix of the other).
size_t FirstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  return at;
}

// A few bytes around `at`, made visible, with "..." where the window cuts.
std::string Around(const std::string& bytes, size_t at) {
  const size_t before = 24, after = 40;
  const size_t from = at > before ? at - before : 0;
  const size_t to = std::min(bytes.size(), at + after);
  // `at` is never past the end, so the window is empty only when `bytes` is. At the end of a
  // longer text "<HERE>" simply stands last.
  if (from >= to) return "(end of output)";
  return (from > 0 ? "..." : "") + Visible(bytes.substr(from, at - from)) + "<HERE>" +
         Visible(bytes.substr(at, to - at)) + (to < bytes.size() ? "..." : "");
}

}  // namespace

std::string GoldenPath(const std::string& name) { return std::string(LUM_GOLDEN_DIR) + "/" + name; }

std::string Visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\x1b': out += "\\e"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      // Doubled, so that a backslash in the output cannot be mistaken for the start of an escape
      // written here.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = GoldenPath(name);
  std::string expected;
  const bool present = Load(path, &expected);
  if (Updating()) {
    if (present && expected == actual) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), std::streamsize(actual.size()));
    out.close();
    // Checked after the close, because buffered bytes may reach the disk only then and a full disk
    // would otherwise go unnoticed.
    if (!out) {
      ADD_FAILURE() << "cannot write golden file " << path;
      return;
    }
    fprintf(stderr, "LUM_UPDATE_GOLDEN: wrote %s (%zu bytes)\n", path.c_str(), actual.size());
    return;
  }
  if (!present) {
    ADD_FAILURE() << "golden file " << path << " is missing; LUM_UPDATE_GOLDEN=1 writes it from the actual output";
    return;
  }
  if (expected == actual) return;
  const size_t at = FirstDifference(expected, actual);
  const size_t line = size_t(std::count(expected.begin(), expected.begin() + std::ptrdiff_t(at), '\n')) + 1;
  // Columns count bytes from 1. For "ab\ncd" and offset 4, one newline comes before, so the line
  // is 2; it starts at offset 3, which gives column 4 - 3 + 1 = 2. The search starts at `at` - 1
  // so that a newline at the difference itself still belongs to the line it ends.
  const size_t column = at - (line == 1 ? 0 : expected.rfind('\n', at - 1) + 1) + 1;
  ADD_FAILURE() << "output differs from golden file " << name << " at offset " << at << ", line " << line
                << " column " << column << " (expected "
                << expected.size() << " bytes, got " << actual.size() << ")\n"
                << "  expected: " << Around(expected, at) << "\n"
                << "  actual:   " << Around(actual, at) << "\n"
                << "LUM_UPDATE_GOLDEN=1 rewrites " << path << " with the actual output";
}

}  // namespace lumtest
