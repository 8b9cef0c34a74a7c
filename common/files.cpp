#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lum {

int64_t MeasureFile(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
  return int64_t(size);
}

bool SameFile(const char* name, FILE* file) {
  struct stat named, open;
  if (stat(name, &named) != 0 || fstat(fileno(file), &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

FileIdentity IdentifyOpenFile(FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return FileIdentity{false, 0, 0};
  return FileIdentity{true, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool NamesFile(const char* name, const FileIdentity& id) {
  struct stat named;
  return id.regular && lstat(name, &named) == 0 && S_ISREG(named.st_mode) && uint64_t(named.st_dev) == id.device &&
         uint64_t(named.st_ino) == id.inode;
}

FILE* OpenTempFile() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  std::string path = std::string(dir) + "/lumtmpXXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) return nullptr;
  unlink(path.c_str());
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace lum
