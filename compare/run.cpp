/*
 * Frees a run's file images and takes over pass failures.
 */
#include "run.h"

#include <cstdlib>

namespace lumdelta {

Run::~Run() {
  // Code that frees an image earlier must null its pointer.
  free(oldimage);
  free(newimage);
  free(patchimage);
}

bool AdoptPassFailure(Run& run, const Pass& pass) {
  if (!pass.failure.failed) return true;
  if (!run.failure.failed) {
    run.failure = pass.failure;
    run.checkreport = pass.checkreport;
  }
  return false;
}

}  // namespace lumdelta
