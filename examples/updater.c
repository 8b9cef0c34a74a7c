/*
 * updater: a small program that embeds the lumdelta toolkit's library to bring
 * a file up to date from a patch file, as an application's updater would.
 *
 *   updater <installed file> <patch file> <updated file>
 *
 * It applies every entry it can in one go (LUM_RECURSIVE), keeps the library's
 * progress lines to itself (they go to a function that counts them, to show
 * the callback), checks the status and reports the library's message. Exit
 * status: 0 when the updated file was built and verified, 1 otherwise.
 *
 * Build against the installed package:
 *   cc updater.c $(pkg-config --cflags --libs lum) -o updater
 * or with CMake: find_package(Lum) and target_link_libraries(updater Lum::lum)
 * (see CMakeLists.txt beside this file).
 */
#include <lum.h>
#include <stdio.h>

/* The library's output arrives here in pieces; an updater with a window
 * would show it there. Returning nonzero would stop the apply. */
static int CountLines(void* context, const char* text, size_t length) {
  size_t* lines = (size_t*)context;
  size_t i;
  for (i = 0; i < length; i++)
    if (text[i] == '\n') (*lines)++;
  return 0;
}

int main(int argc, char** argv) {
  size_t lines = 0;
  lum_output output = {NULL, CountLines, &lines};
  lum_result result;
  if (argc != 4) {
    fprintf(stderr, "usage: %s <installed file> <patch file> <updated file>\n", argv[0]);
    return 1;
  }
  if (lum_apply(argv[1], argv[2], argv[3], LUM_RECURSIVE, &output, &result) != LUM_OK) {
    fprintf(stderr, "update failed (status %d): %s\n", (int)result.status, result.message);
    return 1;
  }
  printf("%s updated from %s into %s (%lu lines of progress).\n", argv[1], argv[2], argv[3], (unsigned long)lines);
  return 0;
}
