/* The executables of the cross-byte-order comparison: compiled by
 * compare-patches.sh with the host's x86-64 compiler as a program and as a
 * shared object, once as it is and once with -DSECOND, which inserts a
 * function in the middle, so that everything behind it moves and COMPACT's
 * predicted codec has references to re-encode: calls, RIP-relative operands,
 * a jump table (the dense switch), relocated pointers (the table), symbols,
 * unwind data and a zero-filled array. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int sample_calls;
static char scratch[4096];

static int square(int x) { return x * x; }
static int twice(int x) { return 2 * x; }
#ifdef SECOND
static int cube(int x) { return x * x * x + sample_calls; }
#endif
static int negate(int x) { return -x; }

static int (*const table[])(int) = {
    square, twice,
#ifdef SECOND
    cube,
#endif
    negate};

const char *sample_name(int k) {
  switch (k) {
    case 0: return "zero";
    case 1: return "one";
    case 2: return "two";
    case 3: return "three";
    case 4: return "four";
    case 5: return "five";
    case 6: return "six";
    case 7: return "seven";
    default: return "many";
  }
}

int sample_apply(int v) {
  int sum = 0;
  for (unsigned i = 0; i < sizeof table / sizeof *table; i++) sum += table[i](v);
  sample_calls++;
  return sum;
}

int main(int argc, char **argv) {
  const int v = argc > 1 ? atoi(argv[1]) : 3;
  snprintf(scratch, sizeof scratch, "%s %d", sample_name(v), sample_apply(v));
  puts(scratch);
  return (int)strlen(scratch) & 1;
}
