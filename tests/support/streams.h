// Temporary streams for tests of code that reads or writes a FILE*.
#pragma once

#include <cstdio>
#include <string>

namespace lumtest {

// A temporary stream holding `bytes`, positioned at its start.
inline FILE* StreamOf(const std::string& bytes) {
  FILE* file = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), file);
  rewind(file);
  return file;
}

// Everything written to a temporary stream.
inline std::string Contents(FILE* file) {
  fflush(file);
  rewind(file);
  std::string out;
  int c;
  while ((c = getc(file)) != EOF) out += char(c);
  return out;
}

// What `write(FILE*)` writes.
template <typename Writer>
std::string Written(Writer write) {
  FILE* file = tmpfile();
  write(file);
  std::string out = Contents(file);
  fclose(file);
  return out;
}

}  // namespace lumtest
