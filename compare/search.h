// What the finders of a run search, built by the driver once the file images
// are loaded (sources.h): the search index when it can be had, else the
// position lists, and nothing for quick mode (coding table, codings.h).
//
// The index and the lists print the same lines ("Sorting ..." for each file,
// taken back at once), except for the lists' notices when memory is short
// for them. An old file that gets neither an index nor lists leaves MODE 3
// and its scan: the run's coding becomes Type3. A coding's old files above
// its list limit get the index without lists, silently. Compact entries get
// the old file's index alone, in its compact form, or nothing when memory is
// short (their encoder then fails the run). Building never fails the run.
#pragma once

namespace lumdelta {

struct Run;

// Builds what the run's coding searches over its images, sets the run's
// sources to it, and prints what the run says about it.
void PrepareSearch(Run& run);

}  // namespace lumdelta
