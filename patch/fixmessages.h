// lumfix's message table: every text it prints for a failure, exactly as
// printed, line ends included (most end in a blank line, some do not), and the
// status the run ends with. A failure names its message where it happens,
// `return Fail(run, message::NoMatchingEntry)`; the cleanup prints the first
// one recorded (fixrun.h, lumfix.h). A "%s" is replaced by the name given with
// the message; none takes more than one.
//
// A write to the run's output that fails ends the run with lum::OutputFailed
// (common/failure.h), the message lumdelta shares.
#pragma once

#include "failure.h"

namespace lumfix::message {

using lum::Message;
using lum::Cause;
using lum::Status;

// The files as given: "%s" is the file's name.
constexpr Message OpenFailed{"Error while opening %s.\n\n", Status::Failed, Cause::CannotOpen};
constexpr Message NotRegularFile{"File %s is not a regular file.\n\n", Status::Failed, Cause::CannotOpen};
constexpr Message NewFileIsAnInput{"New file %s is the old file or the patch file.\n\n", Status::Failed, Cause::Usage};
constexpr Message FileTooLarge{"File %s is too large (2147483648 bytes or more).\n\n", Status::Failed, Cause::TooLarge};
constexpr Message LockFailed{"Error while locking %s.\n\n", Status::Failed, Cause::InputOutput};

// Reading and writing: with a name, the file the decoder or the measuring of
// a file met the failure in; without one, a checksum or version text that
// could not be read.
constexpr Message ReadFailed{"Error while reading.\n\n", Status::Failed, Cause::InputOutput};
constexpr Message ReadFailedIn{"Error while reading %s\n\n", Status::Failed, Cause::InputOutput};
constexpr Message SeekFailed{"Seek error in %s\n\n", Status::Failed, Cause::InputOutput};
constexpr Message WriteFailed{"Error while writing %s\n\n", Status::Failed, Cause::InputOutput};
constexpr Message CloseFailed{"Error while closing %s.\n\n", Status::Failed, Cause::InputOutput};
constexpr Message NotEnoughMemory = lum::NotEnoughMemory;

// The patch file and its entries: "%s" is the patch file's name.
constexpr Message NotAPatchFile{"File %s is not a LumDelta patchfile.\n\n", Status::Failed, Cause::BadPatchFile};
// "%s" is the version of lumfix that reads the file's format: 1.4 or 1.6 for
// the two earlier formats, else the magic's fourth byte as it stands (a 0 too).
constexpr Message FormatNotSupported{
    "File format not supported - please use LumFix version %s\n", Status::Failed, Cause::UnsupportedFormat};
constexpr Message PatchFileCorrupt{"Corrupt patchfile %s (CRC error)\n\n", Status::Failed, Cause::BadPatchFile};
// The entry chain runs past the end of the file.
constexpr Message PatchFileTooShort{"Bad patchfile (unexpected end of file)\n", Status::Failed, Cause::BadPatchFile};
constexpr Message NoMatchingEntry{"No matching patches.\n", Status::Failed, Cause::NoMatchingEntry};
// RECURSIVE came back to an entry it has applied. The cursor stands on the
// last status line, so the message begins below it.
constexpr Message CircularChain{"\nCircular reference. Patch aborted.\n", Status::Failed, Cause::BadPatchFile};
constexpr Message UnknownBlockCoding{"Bad patchfile (illegal block type)\n", Status::Failed, Cause::BadPatchFile};
constexpr Message PositionOutOfRange{
    "Bad patchfile %s (position out of range)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message NewFileTooLarge{"Bad patchfile %s (new file too large)\n\n", Status::Failed, Cause::BadPatchFile};
// A compact entry (or an earlier one whose streams make its dictionaries).
constexpr Message BadEntryHeader{"Bad patchfile %s (bad entry header)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message UnknownCompression{
    "Bad patchfile %s (unknown compression method)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message SizesDisagree{"Bad patchfile %s (sizes do not add up)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message CorruptStream{
    "Bad patchfile %s (corrupt compressed stream)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message StreamTooShort{
    "Bad patchfile %s (stream shorter than declared)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message StreamTooLong{
    "Bad patchfile %s (stream longer than declared)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message StreamTruncated{"Bad patchfile %s (truncated stream)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message BytesBehindStream{
    "Bad patchfile %s (bytes behind end of stream)\n\n", Status::Failed, Cause::BadPatchFile};
// lumfix --test: the file is not whole as it is, though lumfix can read the
// entries in front of the remains of an append, and a chain that ends before
// the file does.
constexpr Message InterruptedAppend{
    "Patchfile %s ends in the remains of an interrupted append; the entries in front of them are whole.\n\n",
    Status::Failed, Cause::BadPatchFile};
constexpr Message BytesBehindLastEntry{
    "Bad patchfile %s (bytes behind the last entry)\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message StepsDisagree{"Bad patchfile %s (steps do not match sizes)\n\n", Status::Failed, Cause::BadPatchFile};

// The decoded file: its checksum is not the entry's (it goes on the status
// line, behind "... "), and RECURSIVE's hand-over through a temporary file.
constexpr Message NewFileChecksumWrong{" Patch failed - CRC error in %s\n\n", Status::Failed, Cause::BadPatchFile};
constexpr Message TemporaryFileNotOpened{"Cannot open temporary file.\n", Status::Failed, Cause::InputOutput};
constexpr Message TemporaryFileReadFailed{"Error while reading temporary file\n", Status::Failed, Cause::InputOutput};
constexpr Message TemporaryFileWriteFailed{"Error while writing temporary file\n", Status::Failed, Cause::InputOutput};

// What the messages call the old file from pass 2 on, when it is the
// temporary file the last new file was handed over through.
constexpr const char* HandOverFileName = "temporary file";

// Every message above, for the tests of the table as a whole.
constexpr const Message* All[] = {
    &OpenFailed,           &NotRegularFile,         &NewFileIsAnInput,        &FileTooLarge,
    &LockFailed,           &ReadFailed,             &ReadFailedIn,            &SeekFailed,
    &WriteFailed,          &CloseFailed,            &NotEnoughMemory,         &NotAPatchFile,
    &FormatNotSupported,   &PatchFileCorrupt,       &PatchFileTooShort,       &NoMatchingEntry,
    &CircularChain,        &UnknownBlockCoding,     &PositionOutOfRange,      &NewFileTooLarge,
    &NewFileChecksumWrong, &TemporaryFileNotOpened, &TemporaryFileReadFailed, &TemporaryFileWriteFailed,
    &BadEntryHeader,       &UnknownCompression,     &SizesDisagree,           &CorruptStream,
    &StreamTooShort,       &StreamTooLong,          &StreamTruncated,         &BytesBehindStream,
    &StepsDisagree,        &InterruptedAppend,      &BytesBehindLastEntry,
};

}  // namespace lumfix::message
