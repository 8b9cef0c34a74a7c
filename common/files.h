// File helpers shared by both programs: sizes measured as 64-bit numbers,
// identity of two names for one file, and anonymous temporary files.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lum {

// Seeks to the end, takes the position as the size, seeks back to the start.
// Returns -1 when a seek or tell fails.
int64_t MeasureFile(FILE* file);

// True when the file named `name` exists and is the same file (device and inode,
// also through links) as the open stream.
bool SameFile(const char* name, FILE* file);

// True when the open stream is a regular file.
bool IsRegularFile(FILE* file);

// True when `name` still names the regular file that `file` has open; cleanup
// removes a name only then, so it never removes a device node or a file that
// replaced the one this run wrote.
bool NamesOpenRegularFile(const char* name, FILE* file);

// An anonymous temporary file open for reading and writing, created in the
// directory that TMPDIR names (else /tmp) and unlinked at once, so it disappears
// when closed or when the process ends. nullptr on failure.
FILE* OpenTempFile();

}  // namespace lum
