// lumdelta's failures: the exact text it prints for each (line ends included;
// "%s" takes the names given where the failure is recorded) and the status it
// ends with. Parts record a failure by naming it here (lum::Fail); the
// driver's cleanup prints it. What a failure does to the patch file is the
// cleanup's rule, not the message's: an existing patch file is put back, and
// one this run created goes when the run had begun to write it (lumdelta.h).
//
// A failed write of the output itself is lum::OutputFailed (common/failure.h).
#pragma once

#include "failure.h"

namespace lumdelta::message {

using lum::Message;
using lum::Cause;
using lum::Status;

// The files named on the command line.
constexpr Message CannotOpen{"\nError while opening %s.\n\n", Status::NotOpened, Cause::CannotOpen};
constexpr Message NotRegularFile{"File %s is not a regular file.\n", Status::NotOpened, Cause::CannotOpen};
constexpr Message PatchFileIsInput{"Patchfile %s is the old file or the new file.\n", Status::Usage, Cause::Usage};
constexpr Message CannotReadFile{" Error while reading %s\n", Status::Failed, Cause::InputOutput};
constexpr Message FileTooLarge{"File %s is too large (2147483648 bytes or more).\n", Status::Failed, Cause::TooLarge};
constexpr Message CannotLock{"Error while locking %s.\n", Status::Failed, Cause::InputOutput};
constexpr Message NotEnoughMemory = lum::NotEnoughMemory;

// An existing patch file that cannot be appended to.
constexpr Message NotAPatchFile{"File %s is not a LumDelta patchfile.\n", Status::Failed, Cause::BadPatchFile};
constexpr Message BadPatchFileVersion{"Bad patchfile version.\n", Status::Failed, Cause::UnsupportedFormat};
constexpr Message BadPatchFileChecksum{"Bad patchfile (CRC error).\n", Status::Failed, Cause::BadPatchFile};
constexpr Message PatchFileEndsEarly{"Bad patchfile (unexpected end of file)\n", Status::Failed, Cause::BadPatchFile};
constexpr Message AlreadyHasEntry{"Patches for %s already in %s.\n", Status::Usage, Cause::EntryExists};
// An earlier compact entry, whose streams a new one continues, cannot be
// decoded although the file's checksum holds.
constexpr Message BadCompactEntry{
    "Bad patchfile (compact entry cannot be decoded)\n", Status::Failed, Cause::BadPatchFile};
constexpr Message CompactNeedsLaterFormat{
    "Patchfile %s holds entries for readers of the older format: a compact entry would make it unreadable to "
    "them.\nPut compact entries into a new patchfile.\n",
    Status::Usage, Cause::Usage};

// Reading and writing while the entry is made.
constexpr Message ReadFailed{"Error while reading.\n", Status::Failed, Cause::InputOutput};
constexpr Message WriteFailed{"\nError while writing.\n\n", Status::Failed, Cause::InputOutput};
constexpr Message CloseFailed{"\nError while closing %s.\n\n", Status::Failed, Cause::InputOutput};
constexpr Message ReopenFailed{"\nError while opening %s.\n\n", Status::Failed, Cause::InputOutput};
constexpr Message PatchFileWriteFailed{"Error while writing %s\n", Status::Failed, Cause::InputOutput};
constexpr Message NoTemporaryFile{"Cannot open temporary file.\n", Status::Failed, Cause::InputOutput};
constexpr Message TemporaryReadFailed{"Error while reading temporary file\n", Status::Failed, Cause::InputOutput};

// A match whose position its coding cannot express; "%s" is the number:
// 1 type-3 encoder, 2 quick-mode encoder, 3 type-3 scan, 4 type-3 list walk.
constexpr Message InternalError{"\naborted - internal error #%s\n", Status::Failed, Cause::Internal};
// Checking build: the index and the list walk answered a question
// differently (both answers go to standard error).
constexpr Message SearchCheckFailed{"", Status::Failed, Cause::Internal};

}  // namespace lumdelta::message
