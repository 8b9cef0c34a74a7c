#include "encodeloop.h"

namespace lumdelta {

void ShowProgress(Pass& pass, int32_t position) {
  const Run& run = *pass.run;
  if (run.verbosefull) return;
  // The figure can only change at or beyond `nextshown`.
  if (pass.shown != 200 && position < pass.nextshown) return;
  const int32_t percent = int32_t(int64_t(100) * position / run.newfilelength);
  // The least position whose figure is above this one.
  pass.nextshown = (int64_t(percent) + 1) * run.newfilelength / 100;
  while (int64_t(100) * pass.nextshown / run.newfilelength <= percent) pass.nextshown++;
  if (percent == pass.shown) return;
  PassPrint(pass, "\r%3ld%%", long(percent));
  PassFlush(pass);
  pass.shown = percent;
}

void ListMatch(Pass& pass, int32_t start, int32_t length, int32_t position) {
  const Run& run = *pass.run;
  // Positions from oldfilelength on lie in the patch file.
  const bool inold = position < run.oldfilelength;
  PassPrint(pass, "%8ld match: %8ld bytes from position %8ld in %s\n", long(start), long(length),
            long(inold ? position : position - run.oldfilelength), inold ? run.oldfilename : run.patchfilename);
}

void ListData(Pass& pass, int32_t start, int32_t length) {
  PassPrint(pass, "%8ld data:  %8ld byte%c\n", long(start), long(length), length > 1 ? 's' : ' ');
}

}  // namespace lumdelta
