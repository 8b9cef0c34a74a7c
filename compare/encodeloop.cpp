#include "encodeloop.h"

#include "lumdelta.h"

namespace lumdelta {

void ShowProgress(int32_t position, int32_t& shown) {
  if (verbosefull) return;
  const int32_t percent = int32_t(int64_t(100) * position / newfilelength);
  if (percent == shown) return;
  printf("\r%3ld%%", long(percent));
  CheckOutput();
  shown = percent;
}

void ListMatch(int32_t start, int32_t length, int32_t position) {
  // Positions from oldfilelength on lie in the patch file.
  const bool inold = position < oldfilelength;
  printf("%8ld match: %8ld bytes from position %8ld in %s\n", long(start), long(length),
         long(inold ? position : position - oldfilelength), inold ? oldfilename : patchfilename);
}

void ListData(int32_t start, int32_t length) {
  printf("%8ld data:  %8ld byte%c\n", long(start), long(length), length > 1 ? 's' : ' ');
}

}  // namespace lumdelta
