#include "encodeloop.h"

namespace lumdelta {

void ShowProgress(Pass& pass, int32_t length, int32_t position) {
  // The figure can only change at or beyond `nextshown`.
  if (pass.shown != 200 && position < pass.nextshown) return;
  const int32_t percent = int32_t(int64_t(100) * position / length);
  // The least position whose figure is above this one.
  pass.nextshown = (int64_t(percent) + 1) * length / 100;
  while (int64_t(100) * pass.nextshown / length <= percent) pass.nextshown++;
  if (percent == pass.shown) return;
  transcript::Progress(pass, percent);
  PassProgress(pass, percent);
  PassFlush(pass);
  pass.shown = percent;
}

void ShowProgressBetween(Pass& pass, int32_t length, int32_t from, int32_t to) {
  // Between the positions where the figure changes, ShowProgress does nothing.
  for (int64_t p = from; p < to; p = std::max<int64_t>(p + 1, pass.nextshown)) ShowProgress(pass, length, int32_t(p));
}

}  // namespace lumdelta
