// Failures as values: how a run records what went wrong and carries it to the
// one place that ends the run (each driver's cleanup), which prints it and
// returns its status.
//
// Each program keeps a table of its messages (compare/base/messages.h,
// patch/fixmessages.h): the exact text it prints for a failure, line ends
// included, and the status it ends with. Call sites name the message;
// nothing below a driver prints a failure or ends the process.
#pragma once

#include <string>

#include "output.h"
#include "status.h"

namespace lum {

// One entry of a program's message table. `text` is printed as it stands,
// except that each "%s" is replaced by the next name given with it.
struct Message {
  const char* text;
  Status status;
  Cause cause;
};

// How a run failed: what it prints for it and the status it ends with. The
// first failure recorded is the one reported; later ones are dropped, since
// they follow from it.
//
// The text has room from the start for any message without a long name, so
// that recording "Not enough memory" when memory has run out, and taking one
// record's failure over into another, need no memory then.
struct Failure {
  Failure() { printed.reserve(80); }

  bool failed = false;
  std::string printed;
  Status status = Status::Ok;
  Cause cause = Cause::None;
  // For a failure of a file (Cause::CannotOpen, Cause::InputOutput): errno as
  // it stood when the failure was recorded, right behind the call that failed
  // (0 when that call did not set it: a file that ended early).
  int error = 0;
};

// What a run tells its caller beside its status and the text of its failure.
struct Outcome {
  Cause cause = Cause::None;  // of the failure; None after a success
  int error = 0;              // Failure::error
  bool identicalfiles = false;  // lumdelta: the entry's old and new files are the same bytes
};

// Records `message` with `name` and `second` in its "%s" places (a missing
// name reads as empty). Always false, for `return Fail(...)`.
bool Fail(Failure& failure, const Message& message, const char* name = nullptr, const char* second = nullptr);

// What both programs print when their output can no longer be written (a pipe
// closed by its reader, a function that refuses the text).
constexpr Message OutputFailed{"Error while writing output.\n", Status::Failed, Cause::InputOutput};

// What both programs print when memory cannot be had: an allocation that
// fails, or the standard library's containers throwing for want of memory.
constexpr Message NotEnoughMemory{"Not enough memory\n", Status::Failed, Cause::OutOfMemory};

// What a run that its caller cancelled (Output::cancelled) ends with, as an
// interrupted program does.
constexpr Message Cancelled{"\nInterrupted.\n", Status::Failed, Cause::Interrupted};

// Flushes the run's output; when it can no longer be written, records
// OutputFailed (Cancelled when the caller cancelled the run) and returns
// false.
bool CheckOutput(Output& out, Failure& failure);

}  // namespace lum
