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

// The identity (device and inode) of a regular file a run opened for writing,
// kept so that cleanup can still tell, after the handle is gone, whether a name
// names that very file. `regular` is false for anything but a regular file.
struct FileIdentity {
  bool regular;
  uint64_t device;
  uint64_t inode;
};
FileIdentity IdentifyOpenFile(FILE* file);

// True when `name` itself (not through a link) names the regular file `id`;
// cleanup removes a name only then, so it never removes a device node or a
// file that replaced the one this run wrote.
bool NamesFile(const char* name, const FileIdentity& id);

// An anonymous temporary file open for reading and writing, created in the
// directory that TMPDIR names (else /tmp) and unlinked at once, so it disappears
// when closed or when the process ends. nullptr on failure.
FILE* OpenTempFile();

}  // namespace lum
