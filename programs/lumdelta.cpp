// lumdelta on the command line: the keywords and file names, the help, and one
// call of lum_make, whose status is the exit status.
#include <cctype>
#include <climits>
#include <cstdio>

#include "files.h"
#include "frame.h"
#include "lum.h"

namespace {

const char version[] = "$VER: lumdelta " LUM_VERSION_TEXT;
const char help[] =
    "Usage:\nlumdelta <oldfile> <newfile> <patchfile> [MODE <n> [VARY <n>] | AUTO [DEEP]]\n\x1b[41C[VERBOSE]";
const char help2[] =
    "lumdelta compares oldfile and newfile and stores the changes in the patchfile.\n"
    "Later lumfix can build the new file using this patchfile.\n"
    "Without option you will get a large patchfile (quick mode).\n"
    "MODE <n> (n=1...4) selects one of the different coding algorithms,\n"
    "VARY changes the minimal block size (default is 0),\n"
    "AUTO starts the optimizer and additional\n"
    "DEEP checks different minimum block sizes.\n"
    "(AUTO DEEP produces the shortest possible patchfile.)\n"
    "VERBOSE tells you additional informations about the patchfile.\n"
    "The patchfile can contain patches for any number of files.";

// A decimal number as the command line gives it: optional blanks, sign and
// digits; text without digits reads as 0. Saturates instead of overflowing.
long ParseDecimal(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    const int digit = *text - '0';
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

[[noreturn]] void End(const char* message, int status) {
  if (message != nullptr) printf("%s\n", message);
  lum::ReleaseFrame();
  lum::EndProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
  lum_catch_interruptions();
  if (!lum::AllocateClimask(argc)) End("Not enough memory", LUM_FAILED);
  if (lum::SearchArg("?", argc, argv) || lum::HasFlag("--help", argc, argv) || lum::HasFlag("-h", argc, argv)) {
    printf("%s\n%s\n%s\n", version + 6, help, help2);
    End(nullptr, LUM_OK);
  }
  if (lum::HasFlag("--version", argc, argv)) {
    printf("%s\n", version + 6);
    End(nullptr, LUM_OK);
  }
  const unsigned flags = lum::PlainWanted(argc, argv) ? LUM_PLAIN : 0u;
  lum_make_options options = {LUM_CODING_QUICK, 0, 0, 0};
  bool missingvalue = false;

  // A keyword that takes a value consumes the argument behind it, whatever it says.
  int i = lum::SearchArg("vary", argc, argv);
  if (i != 0) {
    if (i + 1 < argc) {
      lum::climask[i + 1] = 1;
      options.vary = ParseDecimal(argv[i + 1]);
    } else {
      missingvalue = true;
    }
  }
  i = lum::SearchArg("mode", argc, argv);
  if (i != 0) {
    long mode = 5;
    if (i + 1 < argc) {
      lum::climask[i + 1] = 1;
      mode = ParseDecimal(argv[i + 1]);
    }
    if (mode < 1 || mode > 4) {
      printf("Mode %ld not available: use 1 to %ld.\n", mode, 4L);
      End(help, LUM_USAGE);
    }
    options.coding = LUM_CODING_MODE;
    options.mode = int(mode);
  }
  if (lum::SearchArg("auto", argc, argv)) options.coding = LUM_CODING_AUTO;
  const bool deep = lum::SearchArg("deep", argc, argv) != 0;
  if (deep && options.coding == LUM_CODING_AUTO) options.coding = LUM_CODING_AUTO_DEEP;
  // COMPACT goes before MODE and AUTO: its entries are a later format's, so
  // it is never taken unless asked for.
  if (lum::SearchArg("compact", argc, argv)) options.coding = deep ? LUM_CODING_COMPACT_DEEP : LUM_CODING_COMPACT;
  options.verbose = lum::SearchArg("verbose", argc, argv) != 0;
  const int oldarg = lum::SearchArg(nullptr, argc, argv);
  const int newarg = lum::SearchArg(nullptr, argc, argv);
  const int patcharg = lum::SearchArg(nullptr, argc, argv);
  lum::ReportIgnoredArguments("lumdelta", argc, argv, {"MODE", "VARY", "AUTO", "DEEP", "COMPACT", "VERBOSE"});
  if (oldarg == 0 || newarg == 0 || patcharg == 0 || missingvalue) {
    printf("Required arguments missing.\nType lumdelta ? for help.\n");
    End(help, LUM_USAGE);
  }
  lum::ReleaseFrame();
  // The patch file is written in place of this program's own lines: refused
  // as a patch file that is one of the inputs is.
  if (lum::IsStandardStream(argv[patcharg],
                            "lumdelta: patchfile %s is this program's own output; refused, nothing written.\n"))
    lum::EndProcess(LUM_USAGE);
  const lum_output output = {stdout, nullptr, nullptr};
  lum_result result;
  lum_details details = {sizeof details, LUM_CAUSE_NONE, 0, 0, nullptr, nullptr};
  const lum_status status =
      lum_make_detailed(argv[oldarg], argv[newarg], argv[patcharg], &options, flags, &output, &result, &details);
  lum::ReportSystemReason("lumdelta", result.message, details.error);
  if ((details.warnings & LUM_WARNING_IDENTICAL_FILES) != 0)
    fprintf(stderr,
            "lumdelta: warning: %s and %s are the same bytes; RECURSIVE over this entry stops with \"Circular "
            "reference\".\n",
            argv[oldarg], argv[newarg]);
  lum::EndProcess(status);
}
