// File helpers shared by both programs: closing a stream, sizes measured as
// 64-bit numbers, identity of two names for one file, the file a run created
// or overwrote, whole-file locks, and anonymous temporary files.
//
// Every descriptor and stream the library opens is close-on-exec (fopen's
// "e", O_CLOEXEC, F_DUPFD_CLOEXEC): a program that starts a child while a call
// runs must not leave it holding the files, nor the patch file's lock.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

namespace lum {

// Closes `file` when it is open and sets it to null, so that a cleanup may
// call it for every stream it holds. False when fclose fails (bytes still
// buffered could not be written, or the close itself failed); the stream is
// gone either way.
bool CloseFile(FILE*& file);

// Seeks to the end, takes the position as the size, seeks back to the start.
// Returns -1 when a seek or tell fails.
int64_t MeasureFile(FILE* file);

// The size of an input file, as the format allows it: files of 2^31 bytes or
// more are refused, never wrapped.
enum class InputSize { Measured, Unmeasurable, TooLarge };
InputSize MeasureInput(FILE* file, int64_t* size);

// True when the file named `name` exists and is the same file (device and inode,
// also through links) as the open stream.
bool SameFile(const char* name, FILE* file);

// True when the open stream is a regular file (not a directory, device, pipe).
bool IsRegularFile(FILE* file);

// A program's output file must not be its own standard output or error
// (`prog new.bin > new.bin`, `prog ... /dev/stdout`): its lines would land in
// the middle of the data. True when the file named `name` is either stream
// (a device other than a terminal, such as /dev/null, does not count); then
// `line` (a printf format taking `name`) is written to the other stream when
// that one is not the same file, and nothing else is written.
bool IsStandardStream(const char* name, const char* line);

// A file a run opened for writing, kept so that cleanup can still tell, after
// the handle is gone, whether a name leads to that very file. The name is
// kept as a descriptor of the directory that holds the file and the file's
// name in it, with every symbolic link resolved, so a file created or
// overwritten through a link is found at its target; no path is kept, so a
// working directory deeper than a path can name does not matter. Only a
// regular file gets a directory. A plain record: a signal handler may read
// it. The record owns the descriptor: ForgetFile closes it.
struct FileIdentity {
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int directory = -1;            // O_PATH descriptor; -1 when the name could not be followed
  char name[NAME_MAX + 1] = {};  // the last component, in `directory`
};
FileIdentity IdentifyOpenFile(int fd, const char* name);
void ForgetFile(FileIdentity& id);

// True when the name in `id.directory` is the regular file `id`; cleanup
// removes a file only then, so it never removes a device node or a file that
// has replaced the one the run wrote. Async-signal-safe.
bool NamesFile(const FileIdentity& id);

// Removes the file `id` when NamesFile holds; true when it was removed.
// Async-signal-safe.
bool RemoveFile(const FileIdentity& id);

// Whole-file locks (flock): exclusive for the writer of a patch file, shared
// for its readers. Without `wait`, a lock that another process holds is
// reported as LockBusy. A file system that has no locks gives LockUnsupported,
// which callers treat as held: a run must not fail for want of locks.
enum LockResult { LockHeld, LockBusy, LockUnsupported, LockFailed };
LockResult LockFile(int fd, bool exclusive, bool wait);
void UnlockFile(int fd);

// Locks `fd` as LockFile does, waiting while another process holds it: when
// the lock is busy, `announce()` is called once before the wait (the program
// says that it waits; returning false ends the attempt). True when the lock
// is held, or when the file system has no locks; false when it cannot be had
// or `announce` returned false.
template <typename Announce>
bool LockWaiting(int fd, bool exclusive, Announce&& announce) {
  LockResult lock = LockFile(fd, exclusive, false);
  if (lock == LockBusy) {
    if (!announce()) return false;
    lock = LockFile(fd, exclusive, true);
  }
  return lock == LockHeld || lock == LockUnsupported;
}

// Writes a file's data through to the disk (fdatasync). False on a failure;
// a file system that cannot sync counts as done.
bool SyncFile(int fd);

// An anonymous temporary file open for reading and writing, in the directory
// that TMPDIR names (else /tmp): created without a name, or named and unlinked
// at once, so it disappears when closed or when the process ends, also when
// the process is interrupted. nullptr on failure.
FILE* OpenTempFile();

}  // namespace lum
