// lumfix on the command line: the keywords and file names, the help, and one
// call of lum_apply, whose status is the exit status.
#include <cstdio>

#include "files.h"
#include "frame.h"
#include "lum.h"

namespace {

const char version[] = "$VER: lumfix " LUM_VERSION_TEXT;
const char help[] = "Usage:\nlumfix <oldfile> <patchfile> <newfile> [RECURSIVE] [NOVERSION | QUIET]";

}  // namespace

int main(int argc, char** argv) {
  lum_catch_interruptions();
  if (!lum::AllocateClimask(argc)) {
    printf("Not enough memory\n");
    lum::EndProcess(LUM_FAILED);
  }
  if (lum::SearchArg("?", argc, argv) || lum::HasFlag("--help", argc, argv) || lum::HasFlag("-h", argc, argv)) {
    // Skips the six characters of "$VER: ", so the line starts with "lumfix".
    printf("%s\n%s\n", version + 6, help);
    lum::ReleaseFrame();
    lum::EndProcess(LUM_OK);
  }
  if (lum::HasFlag("--version", argc, argv)) {
    printf("%s\n", version + 6);
    lum::ReleaseFrame();
    lum::EndProcess(LUM_OK);
  }
  unsigned flags = 0;
  if (lum::PlainWanted(argc, argv)) flags |= LUM_PLAIN;
  // Inspection: --list PATCH, --test PATCH, --which OLD PATCH, spelt
  // exactly, anywhere on the line.
  const char* const inspections[] = {"--list", "--test", "--which"};
  // The array's order decides, not the command line's: given both --which and --list, --list runs.
  // Each kind ends the process here, so the keywords below are reached only without these flags.
  for (int kind = 0; kind < 3; kind++) {
    const int at = lum::FlagAt(inspections[kind], argc, argv);
    if (at == 0) continue;
    // Marked as taken by hand, or the search for a file name below could return the flag itself.
    lum::climask[at] = 1;
    const int first = lum::SearchArg(nullptr, argc, argv);
    // For --list and --test the second index repeats the first, so one check below covers one name
    // or two.
    const int second = kind == 2 ? lum::SearchArg(nullptr, argc, argv) : first;
    lum::ReportIgnoredArguments("lumfix", argc, argv, {});
    lum::ReleaseFrame();
    if (first == 0 || second == 0) {
      printf("Required arguments missing.\nUsage: lumfix %s%s\n", inspections[kind],
             kind == 2 ? " <oldfile> <patchfile>" : " <patchfile>");
      lum::EndProcess(LUM_FAILED);
    }
    const lum_output output = {stdout, nullptr, nullptr};
    lum_result result;
    // The library fills no more of the record than this size covers.
    lum_details details = {sizeof details, LUM_CAUSE_NONE, 0, 0, nullptr, nullptr};
    const lum_status status = kind == 0   ? lum_list(argv[first], &output, &result, &details)
                              : kind == 1 ? lum_test(argv[first], &output, &result, &details)
                                          : lum_which(argv[first], argv[second], &output, &result, &details);
    lum::ReportSystemReason("lumfix", result.message, details.error);
    lum::EndProcess(status);
  }
  // Keywords are searched before names, since a search for nullptr yields the next argument not
  // yet taken: in "lumfix QUIET a p b" the names are then 2, 3 and 4.
  if (lum::SearchArg("recursive", argc, argv)) flags |= LUM_RECURSIVE;
  if (lum::SearchArg("quiet", argc, argv)) flags |= LUM_QUIET;
  if (lum::SearchArg("noversion", argc, argv)) flags |= LUM_NOVERSION;
  // Each call takes one more argument, so these three lines must keep the order of the usage text.
  const int oldarg = lum::SearchArg(nullptr, argc, argv);
  const int patcharg = lum::SearchArg(nullptr, argc, argv);
  const int newarg = lum::SearchArg(nullptr, argc, argv);
  lum::ReportIgnoredArguments("lumfix", argc, argv, {"RECURSIVE", "NOVERSION", "QUIET"});
  lum::ReleaseFrame();
  // Index 0 is the program's own name, so a search can return it for nothing found.
  if (oldarg == 0 || patcharg == 0 || newarg == 0) {
    printf("Required arguments missing.\n%s\n", help);
    lum::EndProcess(LUM_FAILED);
  }
  // The new file is written in place of this program's own lines: refused
  // as an input named as the new file is.
  if (lum::IsStandardStream(argv[newarg],
                            "lumfix: new file %s is this program's own output; refused, nothing written.\n"))
    lum::EndProcess(LUM_FAILED);
  const lum_output output = {stdout, nullptr, nullptr};
  lum_result result;
  lum_details details = {sizeof details, LUM_CAUSE_NONE, 0, 0, nullptr, nullptr};
  const lum_status status =
      lum_apply_detailed(argv[oldarg], argv[patcharg], argv[newarg], flags, &output, &result, &details);
  // details.error is the system's error number, such as ENOENT when the old file does not exist.
  lum::ReportSystemReason("lumfix", result.message, details.error);
  lum::EndProcess(status);
}
