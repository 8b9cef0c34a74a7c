#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format.h"
#include "seams.h"

namespace lum {

bool CloseFile(FILE*& file) {
  if (file == nullptr) return true;
  const bool closed = fclose(file) == 0;
  file = nullptr;
  return closed;
}

int64_t MeasureFile(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
  return int64_t(size);
}

InputSize MeasureInput(FILE* file, int64_t* size) {
  *size = MeasureFile(file);
  if (*size < 0) return InputSize::Unmeasurable;
  return *size > MaxFileLength ? InputSize::TooLarge : InputSize::Measured;
}

bool SameFile(const char* name, FILE* file) {
  struct stat named, open;
  if (stat(name, &named) != 0 || fstat(fileno(file), &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool IsStandardStream(const char* name, const char* line) {
  // A device that is not a terminal (/dev/null) keeps nothing to corrupt.
  auto same = [name](FILE* stream) {
    struct stat st;
    return SameFile(name, stream) && fstat(fileno(stream), &st) == 0 &&
           (!S_ISCHR(st.st_mode) || isatty(fileno(stream)));
  };
  const bool out = same(stdout), err = same(stderr);
  if (!out && !err) return false;
  FILE* tell = out ? stderr : stdout;
  if (!(out && err)) {
    fprintf(tell, line, name);
    fflush(tell);
  }
  return true;
}

bool IsRegularFile(FILE* file) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Links followed from a name to its file, as the system follows at most.
constexpr int MaxLinks = 40;

// Opens the directory part of `path` relative to `at` (an absolute path
// ignores it) and copies the last component into `base`. -1 when the
// directory cannot be opened, or the last component names no file in it
// (empty, "." or "..").
int OpenParent(int at, const char* path, char (&base)[NAME_MAX + 1]) {
  const char* slash = strrchr(path, '/');
  const char* last = slash == nullptr ? path : slash + 1;
  const size_t length = strlen(last);
  if (length == 0 || length > NAME_MAX || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) return -1;
  memcpy(base, last, length + 1);
  const std::string parent = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  return openat(at, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The directory that holds the file `name` leads to, and the file's name in
// it: the directories on the way are resolved by opening them, a symbolic
// link as the last component by reading it relative to its own directory.
// -1 when the chain cannot be followed.
int FollowToFile(const char* name, char (&base)[NAME_MAX + 1]) {
  int dir = OpenParent(AT_FDCWD, name, base);
  for (int links = 0; dir >= 0; links++) {
    struct stat st;
    if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return dir;
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dir, base, target, sizeof target);
    int next = -1;
    if (links < MaxLinks && n > 0 && size_t(n) < sizeof target) {
      target[n] = 0;
      next = OpenParent(dir, target, base);
    }
    close(dir);
    dir = next;
  }
  return -1;
}

}  // namespace

FileIdentity IdentifyOpenFile(int fd, const char* name) {
  FileIdentity id;
  struct stat st;
  if (fstat(fd, &st) != 0) return id;
  id.regular = S_ISREG(st.st_mode);
  id.device = uint64_t(st.st_dev);
  id.inode = uint64_t(st.st_ino);
  if (id.regular) id.directory = FollowToFile(name, id.name);
  return id;
}

void ForgetFile(FileIdentity& id) {
  // A handler reading the record meanwhile finds no file to remove.
  const int dir = id.directory;
  id.regular = false;
  id.directory = -1;
  if (dir >= 0) close(dir);
}

bool NamesFile(const FileIdentity& id) {
  struct stat named;
  return id.regular && id.directory >= 0 && fstatat(id.directory, id.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && uint64_t(named.st_dev) == id.device && uint64_t(named.st_ino) == id.inode;
}

bool RemoveFile(const FileIdentity& id) { return NamesFile(id) && unlinkat(id.directory, id.name, 0) == 0; }

LockResult LockFile(int fd, bool exclusive, bool wait) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int result;
  do {
    errno = seams.lockerrno;
    result = seams.lockerrno != 0 ? -1 : flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockHeld;
  switch (errno) {
    case EWOULDBLOCK: return LockBusy;
    // No locks on this file system (some network and user-space file systems;
    // NFS without its lock service reports ENOLCK).
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOLCK:
    case EINVAL: return LockUnsupported;
    default: return LockFailed;
  }
}

void UnlockFile(int fd) { flock(fd, LOCK_UN); }

bool SyncFile(int fd) { return fdatasync(fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP; }

FILE* OpenTempFile() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  // A file without a name where the system has them; else one named and
  // unlinked at once, with interruptions held back in between, so that an
  // interrupted run never leaves the name behind.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    std::string path = std::string(dir) + "/lumtmpXXXXXX";
    sigset_t interruptions, previous;
    sigemptyset(&interruptions);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, s);
    sigprocmask(SIG_BLOCK, &interruptions, &previous);
    fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return nullptr;
  }
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace lum
