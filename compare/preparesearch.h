// What the finders of a run search, built by the driver once the file images
// are loaded (sources.h): the search index when it can be had, else the
// position lists, and nothing for quick mode and MODE 3 (coding table,
// codings.h; type 3 searches the old file around its window by itself,
// regionsearch.h).
//
// The index and the lists print the same lines ("Sorting ..." for each file,
// taken back at once), except for the lists' notices when memory is short
// for them; MODE 3 prints what the lists would, with the memory the process
// can have (lists.h, ListsThatFit), for old files up to its list limit. An
// old file that gets neither an index nor lists leaves MODE 3 and its
// window: the run's coding becomes Type3. Compact entries get the old file's
// index alone, in its compact form, or nothing when memory is short (their
// encoder then fails the run). Building never fails the run.
#pragma once

namespace lumdelta {

struct Run;

// Builds what the run's coding searches over its images, sets the run's
// sources to it, and prints what the run says about it.
void PrepareSearch(Run& run);

}  // namespace lumdelta
