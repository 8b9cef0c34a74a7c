/*
 * lum.h - the lumdelta toolkit as a library.
 *
 * lum_apply() does what `lumfix` does: it picks the entry of a patch file
 * that matches an old file, rebuilds the new file from it and verifies it by
 * checksum. lum_make() does what `lumdelta` does: it compares an old file with
 * a new file and appends one entry to a patch file, creating it if need be.
 * The two programs are nothing but callers of these functions.
 *
 * Each call returns a status that is the exit status the program would end
 * with, and fills a lum_result with that status and the message the program
 * would print for a failure. A call never ends the process and prints only
 * through the lum_output it is given. It leaves the same files behind as the
 * program: a failed lum_apply removes the new file when the call opened it for
 * writing (only that regular file; never a device or another file), a failed
 * lum_make puts an existing patch file back byte for byte or removes the one
 * it created. Temporary files live in TMPDIR (else /tmp) and are unlinked at
 * once.
 *
 * Threads: calls on different files (lum_apply on different new files,
 * lum_make on different patch files) may run at the same time on different
 * threads; each keeps all its state to itself. A lum_make call with AUTO runs
 * its passes on threads of its own as well. A call that appends to a patch
 * file and calls that read or append to it take turns through a file lock, in
 * one process or several, as the programs do.
 *
 * Signals: a call installs no signal handler and leaves the signal mask
 * alone; what SIGINT, SIGTERM and SIGHUP do to a process that embeds the
 * library is its own business. A writing call in such a process should run
 * with SIGPIPE and SIGXFSZ ignored, so that a write to a closed pipe or beyond
 * a file-size limit fails (and the call cleans up) instead of ending the
 * process. A program that is nothing but calls, as the two programs are, may
 * let lum_catch_interruptions() do all of this.
 *
 * Files are limited to 2^31 - 1 bytes. Link with -llum (pkg-config lum, or
 * find_package(Lum) and the target Lum::lum).
 */
#ifndef LUM_H
#define LUM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LUM_API __attribute__((visibility("default")))
#else
#define LUM_API
#endif

/*
 * The version of the toolkit: the one place it is stated. The build reads it
 * from here, and the programs' version lines ("lumdelta 2.5 (25.02.98)") are
 * LUM_VERSION_TEXT behind the program's name.
 */
#define LUM_VERSION_MAJOR 2
#define LUM_VERSION_MINOR 5
#define LUM_VERSION_DATE "25.02.98"
#define LUM_STRINGIFY_(x) #x
#define LUM_STRINGIFY(x) LUM_STRINGIFY_(x)
#define LUM_VERSION_TEXT \
  LUM_STRINGIFY(LUM_VERSION_MAJOR) "." LUM_STRINGIFY(LUM_VERSION_MINOR) " (" LUM_VERSION_DATE ")"

/*
 * Status of a call: the exit status of the program that does the same, one to
 * one.
 */
typedef enum lum_status {
  LUM_OK = 0,        /* done: the new file built and verified, or the entry appended */
  LUM_USAGE = 5,     /* a file name that is a null pointer; lum_make also: a
                        coding or mode that does not exist, or the patch file
                        already holds an entry for this old file, or the patch
                        file is the old or the new file */
  LUM_NOT_OPENED = 10, /* lum_make: one of the three files cannot be opened or is
                          not a regular file */
  LUM_FAILED = 15    /* every other failure (lum_apply, given its three names,
                        fails only so) */
} lum_status;

/*
 * Where a call prints what the program prints on standard output: progress,
 * the listing of a patch file, and the failure message. Either or both of
 * `file` and `write` may be set; text goes to each that is set. A null
 * lum_output pointer, or one with neither set, keeps the call silent.
 *
 * `write` gets every piece of text in order, with `context`; returning
 * nonzero says the output can no longer be written, and the call then fails as
 * the program does when its standard output is a closed pipe ("Error while
 * writing output."). A `file` is checked the same way whenever the program
 * would flush its standard output.
 *
 * `write` may itself call lum_apply and lum_make, on other files than the
 * call that runs it (one that has to wait for that call's lock on a patch
 * file would wait forever): the inner call is independent of the outer one,
 * with its own working memory, output and result, and the outer call goes on
 * unchanged once it returns.
 */
typedef int (*lum_write_fn)(void* context, const char* text, size_t length);
typedef struct lum_output {
  FILE* file;
  lum_write_fn write;
  void* context;
} lum_output;

/*
 * The outcome of a call. `message` is empty after a success; after a failure
 * it is the failure's message as the program prints it (its last lines before
 * any "File ... deleted."), without the blank lines and spaces around it and
 * cut to fit, for example "No matching patches." or "Error while opening
 * old.bin.". Room for a file name of any length the system allows.
 */
#define LUM_MESSAGE_SIZE 4608
typedef struct lum_result {
  lum_status status;
  char message[LUM_MESSAGE_SIZE];
} lum_result;

/*
 * Why a call failed, for a caller that acts on it rather than on the message.
 */
typedef enum lum_cause {
  LUM_CAUSE_NONE = 0,               /* the call succeeded */
  LUM_CAUSE_USAGE = 1,              /* the call as given cannot be made (LUM_USAGE, and lum_make's
                                       patch file that is an input or needs the later format) */
  LUM_CAUSE_NO_MATCHING_ENTRY = 2,  /* the patch file holds no entry for the old file */
  LUM_CAUSE_BAD_PATCH_FILE = 3,     /* not a patch file, damaged or cut short, or an entry that does
                                       not rebuild its new file (a checksum error, a circular chain) */
  LUM_CAUSE_UNSUPPORTED_FORMAT = 4, /* a patch file format this version does not read or append to */
  LUM_CAUSE_CANNOT_OPEN = 5,        /* a file cannot be opened, or is not a regular file */
  LUM_CAUSE_INPUT_OUTPUT = 6,       /* a read, write, seek, lock or close failed: a full disk, a
                                       closed output pipe, a file-size limit among them */
  LUM_CAUSE_OUT_OF_MEMORY = 7,
  LUM_CAUSE_TOO_LARGE = 8,          /* a file of 2^31 bytes or more */
  LUM_CAUSE_ENTRY_EXISTS = 9,       /* lum_make: the patch file holds an entry for this old file */
  LUM_CAUSE_INTERNAL = 10,          /* an internal error */
  LUM_CAUSE_INTERRUPTED = 11        /* the progress function cancelled the call */
} lum_cause;

/* Where a call stands, for a progress function. */
typedef enum lum_stage {
  LUM_STAGE_READING = 1,   /* lum_make: the files are read, sorted and checked */
  LUM_STAGE_ENCODING = 2,  /* lum_make: a pass encodes the entry, `percent` of it done */
  LUM_STAGE_FINISHING = 3, /* lum_make: the checksums and the final check of the patch file */
  LUM_STAGE_APPLYING = 4,  /* lum_apply: a pass rebuilds the new file from an entry */
  LUM_STAGE_VERIFIED = 5   /* lum_apply: the pass's new file has the entry's checksum */
} lum_stage;
typedef struct lum_progress {
  lum_stage stage;
  int pass;    /* pass `pass` of `passes`: the passes of LUM_CODING_AUTO (1 of 1
                  otherwise), or of LUM_RECURSIVE (passes 0: not known ahead) */
  int passes;
  int percent; /* LUM_STAGE_ENCODING: 0 to 100; otherwise -1 */
} lum_progress;
/* Called on the calling thread or, for the passes of LUM_CODING_AUTO, on the
   threads of the passes, which run side by side (their numbers interleave),
   never two at once.
   Returning nonzero cancels the call: it ends soon after as an interrupted
   program does (status LUM_FAILED, message "Interrupted.", cause
   LUM_CAUSE_INTERRUPTED), the patch file put back or the new file removed. */
typedef int (*lum_progress_fn)(void* context, const lum_progress* progress);

/* lum_make: the entry's old and new file are the same bytes. Such an entry
   rebuilds its file, but RECURSIVE over it stops with "Circular reference". */
#define LUM_WARNING_IDENTICAL_FILES 1u

/*
 * What a call tells beside its status and message, for the calls that take
 * one, and the progress function the caller gives it. The caller sets `size`
 * to sizeof(lum_details) and the progress fields; the call reads and fills
 * only the fields that fit in `size`, so that later versions can add fields
 * behind them.
 */
typedef struct lum_details {
  size_t size;
  lum_cause cause; /* LUM_CAUSE_NONE after a success */
  int error;       /* after a failure to open, read, write, seek, lock or close
                      a file: the system's error number (errno, for strerror)
                      as the failed call left it; 0 when there is none */
  unsigned warnings; /* LUM_WARNING_ bits */
  /* Set by the caller (null: none): gets the numbers of the call's progress,
     and may cancel it; see lum_progress_fn. */
  lum_progress_fn progress;
  void* progresscontext;
} lum_details;

/*
 * The library's version text, LUM_VERSION_TEXT of the library that runs
 * (which may be newer than the header a program was built with).
 */
LUM_API const char* lum_version(void);

/* Choices of lum_apply, to be or-ed: the keywords of lumfix. */
#define LUM_RECURSIVE 1u /* apply entry after entry until no entry matches */
#define LUM_QUIET 2u     /* print nothing but the failure message */
#define LUM_NOVERSION 4u /* do not look for version texts in the files */
#define LUM_PLAIN 8u     /* plain lines for a log: no cursor movements, no carriage
                            returns, progress at most every 10 per cent, each on
                            a line of its own (lum_make_detailed takes it too) */

/*
 * Applies the patch file `patchfile` to `oldfile` and writes `newfile`, as
 * `lumfix oldfile patchfile newfile` with the keywords in `flags`. The new
 * file may not be one of the two inputs. While it is written it is readable
 * and writable by its owner only; once verified it gets the permission bits of
 * the old file. `result` may be null. Returns LUM_OK or LUM_FAILED, or
 * LUM_USAGE when a name is a null pointer ("No name given for the old file."),
 * and then touches no file.
 */
LUM_API lum_status lum_apply(const char* oldfile, const char* patchfile, const char* newfile, unsigned flags,
                             const lum_output* output, lum_result* result);
/* The same, with the cause of a failure in `details` (which may be null). */
LUM_API lum_status lum_apply_detailed(const char* oldfile, const char* patchfile, const char* newfile,
                                      unsigned flags, const lum_output* output, lum_result* result,
                                      lum_details* details);

/*
 * Inspection, as `lumfix --list`, `--test` and `--which`: nothing is written
 * but the output. Each reads the patch file under its shared lock, as
 * lum_apply does, and fails with the message lum_apply would give for the
 * same fault ("File ... is not a LumDelta patchfile.", "Corrupt patchfile ...
 * (CRC error)", ...). They return LUM_OK or LUM_FAILED, or LUM_USAGE for a
 * name that is a null pointer.
 *
 * lum_list prints the table of entries as lumdelta prints it after an append
 * (of the whole entries in front of an interrupted append, which lum_apply
 * reads too).
 *
 * lum_test checks the header, the total checksum and the entry chain (every
 * entry whole, of a coding this library reads, a compact entry's sizes
 * consistent, nothing behind the last entry) and prints " File <name> is
 * intact: format LDX2, <n> entries, CRC total <checksum>." A file that ends
 * in the remains of an interrupted append fails, although lum_apply and
 * lum_list read the entries in front of them.
 *
 * lum_which prints the entry that `oldfile` takes (its row of the table) and
 * the entries RECURSIVE would apply from it, following each new file's
 * checksum to the entry for it ("RECURSIVE applies entry 1, then 3, then
 * stops: ..."); "No matching patches." when it takes none.
 *
 * `result` and `details` may be null.
 */
LUM_API lum_status lum_list(const char* patchfile, const lum_output* output, lum_result* result,
                            lum_details* details);
LUM_API lum_status lum_test(const char* patchfile, const lum_output* output, lum_result* result,
                            lum_details* details);
LUM_API lum_status lum_which(const char* oldfile, const char* patchfile, const lum_output* output,
                             lum_result* result, lum_details* details);

/*
 * The entries of a patch file as numbers, in chain order: what lum_list
 * prints, handed to `visit` (with `context`) one entry at a time instead;
 * a nonzero return ends the walk there. Fails as lum_list does.
 */
typedef struct lum_entry {
  uint32_t number;    /* 1, 2, ... in chain order */
  uint32_t filesize;  /* the old file the entry is for: its size and checksum */
  uint32_t crcold;
  uint32_t crcnew;    /* the checksum of the new file it makes */
  uint32_t type;      /* 1 to 4: a block coding; 5: a compact entry */
  uint32_t patchsize; /* bytes of the entry behind its first field */
  uint32_t blocks;    /* blocks, or a compact entry's steps */
} lum_entry;
typedef int (*lum_entry_fn)(void* context, const lum_entry* entry);
LUM_API lum_status lum_entries(const char* patchfile, lum_entry_fn visit, void* context, lum_result* result,
                               lum_details* details);

/* How lum_make codes the entry: the options of lumdelta. */
typedef enum lum_coding {
  LUM_CODING_QUICK = 0,    /* no option: quick mode */
  LUM_CODING_MODE = 1,     /* MODE `mode` (1 to 4) */
  LUM_CODING_AUTO = 2,     /* AUTO: codings 1 to 4, the smallest kept */
  LUM_CODING_AUTO_DEEP = 3, /* AUTO DEEP: each coding with VARY -1, 0 and +1 */
  LUM_CODING_COMPACT = 4,   /* COMPACT: approximate copies, each stream compressed;
                               the patch file takes the later format "LDX3" */
  LUM_CODING_COMPACT_DEEP = 5 /* COMPACT DEEP: the same, compressed harder */
} lum_coding;

typedef struct lum_make_options {
  lum_coding coding;
  int mode;     /* with LUM_CODING_MODE: 1 to 4 */
  long vary;    /* VARY: shifts the minimum worth of a copy (at least -3; lower
                   values count as -3); quick mode and MODE only */
  int verbose;  /* VERBOSE: every block, or the size of every pass */
} lum_make_options;

/*
 * Appends an entry from `oldfile` to `newfile` to the patch file `patchfile`
 * (created when it does not exist), as `lumdelta oldfile newfile patchfile`
 * with the options in `options` (null: quick mode). `result` may be null.
 * Returns any lum_status. These give LUM_USAGE and touch no file: a name
 * that is a null pointer ("No name given for the patch file."), a coding
 * outside the enumeration ("Coding <n> not available: use 0 to 5.") and with
 * LUM_CODING_MODE a mode outside 1 to 4 ("Mode <n> not available: use 1 to 4.").
 */
LUM_API lum_status lum_make(const char* oldfile, const char* newfile, const char* patchfile,
                            const lum_make_options* options, const lum_output* output, lum_result* result);
/* The same, with the cause of a failure and the warnings in `details` (which
   may be null); `flags` may hold LUM_PLAIN. */
LUM_API lum_status lum_make_detailed(const char* oldfile, const char* newfile, const char* patchfile,
                                     const lum_make_options* options, unsigned flags, const lum_output* output,
                                     lum_result* result, lum_details* details);

/*
 * For a program that ends after its calls, as the two programs do: ignores
 * SIGPIPE and SIGXFSZ, and installs handlers for SIGINT, SIGTERM and SIGHUP
 * that print "\nInterrupted.\n" on standard output (descriptor 1), undo what
 * the calls running at that moment did to their files (as after a failure)
 * and end the process with status 15. A signal that is ignored when this is
 * called stays ignored. Once a call has begun its cleanup, these signals stay
 * blocked in its thread, so that the process ends with the status the call
 * returned; a program that goes on after a call should not use this.
 */
LUM_API void lum_catch_interruptions(void);

#ifdef __cplusplus
}
#endif

#endif /* LUM_H */
