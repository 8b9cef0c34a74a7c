// Test helper: golden files. The exact standard output of a run is kept as raw
// bytes in tests/golden/ (escape sequences and carriage returns as they are),
// read from the source tree, and compared byte for byte.
//
// With LUM_UPDATE_GOLDEN=1 in the environment a comparison writes the actual
// bytes to the file instead (when they differ) and says so on standard error,
// so that changed expectations can be regenerated and reviewed with git diff.
#pragma once

#include <string>

namespace lumtest {

// Compares `actual` with tests/golden/`name`; on a difference the test fails
// with the first differing offset and the bytes around it on both sides.
void ExpectGolden(const std::string& name, const std::string& actual);

// Where the golden file `name` lives in the source tree.
std::string GoldenPath(const std::string& name);

// `bytes` readable on one line: escape, carriage return, newline, tab and
// other control or non-ASCII bytes written as C escapes.
std::string Visible(const std::string& bytes);

}  // namespace lumtest
