#include "optimiser.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "copy.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "messages.h"
#include "pass.h"
#include "run.h"
#include "signals.h"
#include "transcript.h"

namespace lumdelta {

namespace {

// One pass of the optimiser: its walk, its result and whether it has finished.
struct Slot {
  Pass pass;
  EncodedStream stream;  // its block type and VARY set before it runs
  bool done = false;     // guarded by Passes::lock
};

// The passes of one run and the threads that run them.
struct Passes {
  std::vector<Slot> slots;
  PassPrinter printer;
  Run* run = nullptr;
  std::mutex lock;
  std::condition_variable finished;
  std::vector<size_t> order;  // the passes in the order threads start them
  size_t next = 0;        // the next of `order` to start (guarded by lock)
  bool stopping = false;  // no pass is to start any more (guarded by lock)
};

// Pass `i` from its pass line to its last block.
void WalkPass(Passes& all, size_t i) {
  Run& run = *all.run;
  Slot& slot = all.slots[i];
  Pass& pass = slot.pass;
  pass.out = &run.passoutput;
  pass.printer = &all.printer;
  pass.order = int(i);
  pass.number = int(i + 1);
  pass.passes = int(all.slots.size());
  transcript::PassLine(pass, pass.number, pass.passes);
  // A match found for another coding must not be reused: each pass starts
  // with an empty cache.
  ResetPass(pass, 3 + slot.stream.vary, 10 + slot.stream.vary);
  slot.stream.size = lum::EntryFieldsAfterSize;
  slot.stream.blocks = 0;
  slot.stream.file = lum::OpenTempFile();
  if (slot.stream.file == nullptr) {
    lum::Fail(pass.failure, message::NoTemporaryFile);
    return;
  }
  InfoOf(FixedCoding(int(slot.stream.type))).encode(run.sources, pass, slot.stream, slot.stream.file);
}

// Runs pass `i`. Memory that cannot be had on the way (the finders' growing
// candidate lists, the lines held for later passes) fails the pass, as any
// failure of a pass, and never the process: on a pass thread an exception
// would end it.
void RunPass(Passes& all, size_t i) {
  try {
    WalkPass(all, i);
  } catch (const std::bad_alloc&) {
    lum::Fail(all.slots[i].pass.failure, message::NotEnoughMemory);
  }
}

void Worker(Passes& all) {
  while (true) {
    size_t i;
    {
      std::lock_guard<std::mutex> hold(all.lock);
      if (all.stopping || all.next >= all.order.size()) return;
      i = all.order[all.next++];
    }
    RunPass(all, i);
    {
      std::lock_guard<std::mutex> hold(all.lock);
      all.slots[i].done = true;
    }
    all.finished.notify_all();
  }
}

// Lets pass `i` print straight to the run's output: first what it printed
// while earlier passes ran.
void MakeCurrent(Passes& all, size_t i) {
  Run& run = *all.run;
  std::lock_guard<std::mutex> hold(all.printer.lock);
  all.printer.current = int(i);
  std::string& held = all.printer.held[i];
  if (!held.empty()) {
    const Writing writing(all.printer);
    lum::Write(*run.output, held.data(), held.size());
    held.clear();
    if (!lum::Flush(*run.output)) all.printer.failed = true;
  }
}

// Stops every pass: none starts any more, the running ones end after their
// current block; then waits for the threads.
void StopAll(Passes& all, std::vector<std::thread>& threads) {
  {
    std::lock_guard<std::mutex> hold(all.lock);
    all.stopping = true;
    for (Slot& slot : all.slots) slot.pass.cancel = true;
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
}

// Closes the temporary files of every pass but the kept one (run.kept's,
// which the cleanup closes).
void CloseDiscarded(Passes& all) {
  for (Slot& slot : all.slots)
    if (slot.stream.file != all.run->kept.file) lum::CloseFile(slot.stream.file);
}

// The temporary file of pass `i` once its result is not kept.
void Discard(Passes& all, size_t i) {
  Run& run = *all.run;
  FILE*& file = all.slots[i].stream.file;
  if (file == run.kept.file) run.kept.file = nullptr;
  lum::CloseFile(file);
}

// Stops the passes on a pass's failure and records it, as the pass itself
// would have alone: the output failure first, since the pass may have
// stopped for it. Always false.
bool EndOnFailure(Passes& all, std::vector<std::thread>& threads, const Slot& slot) {
  Run& run = *all.run;
  StopAll(all, threads);
  CloseDiscarded(all);
  if (all.printer.failed) return Fail(run, run.output->cancelled ? lum::Cancelled : lum::OutputFailed);
  return AdoptPassFailure(run, slot.pass);
}

// How many passes run side by side: as many as the machine has cores (or
// `passthreads`), no more than there are passes, and fewer when memory is
// short (each pass needs some memory of its own).
size_t ThreadCount(size_t passes, int passthreads) {
  size_t wanted = passthreads > 0 ? size_t(passthreads) : size_t(std::thread::hardware_concurrency());
  if (wanted == 0) wanted = 1;
  if (wanted > passes) wanted = passes;
  std::vector<void*> room;
  room.reserve(wanted);
  while (room.size() + 1 < wanted) {
    void* p = lum::lumalloc(size_t(4) << 20);
    if (p == nullptr) break;
    room.push_back(p);
  }
  for (void* p : room) free(p);
  return room.size() + 1;
}

// Appends the kept stream (the first size - 20 bytes of its temporary file)
// to the patch file.
bool CopyKeptStream(Run& run) {
  if (fseeko(run.kept.file, 0, SEEK_SET) != 0) return Fail(run, message::TemporaryReadFailed);
  const int64_t count = run.kept.size - lum::EntryFieldsAfterSize;
  switch (lum::CopyThroughBuffer(run.kept.file, run.patchfile, uint64_t(count))) {
    case lum::CopyResult::Done: return true;
    case lum::CopyResult::WriteFailed: return Fail(run, message::PatchFileWriteFailed, run.patchfilename);
    default: return Fail(run, message::TemporaryReadFailed);
  }
}

}  // namespace

bool Optimise(Run& run) {
  const int32_t spread = InfoOf(run.coding).spread;
  Passes all;
  all.run = &run;
  all.slots = std::vector<Slot>(size_t(4 * (2 * spread + 1)));
  for (uint32_t type = 1, k = 0; type <= 4; type++)
    for (int32_t vary = -spread; vary <= spread; vary++, k++) {
      all.slots[k].stream.type = type;
      all.slots[k].stream.vary = vary;
    }
  all.printer.held.resize(all.slots.size());
  // Threads start the type-3 passes first: they take longest, and started
  // last they would run on alone at the end. Results are still taken in pass
  // order, so the order of starting changes nothing that is printed or kept.
  for (size_t k = 0; k < all.slots.size(); k++)
    if (all.slots[k].stream.type == 3) all.order.push_back(k);
  for (size_t k = 0; k < all.slots.size(); k++)
    if (all.slots[k].stream.type != 3) all.order.push_back(k);

  std::vector<std::thread> threads;
  const size_t count = ThreadCount(all.slots.size(), run.sources.tuning.passthreads);
  threads.reserve(count);
  // Threads start with interruptions held back (see PassPrinter); the main
  // thread holds them until the passes are done, and lets them through again
  // when it returns. However it returns: should anything throw past the
  // passes (the driver takes it for a failure), no pass thread outlives this
  // (a joinable thread would end the process) and no discarded pass's file
  // stays open; on the usual ways out both are done already.
  struct Ending {
    Passes& all;
    std::vector<std::thread>& threads;
    bool steering = false;
    ~Ending() {
      StopAll(all, threads);
      CloseDiscarded(all);
      if (steering) lum::ReleaseInterruptions();
    }
  } ending{all, threads};
  if (count > 1) {
    ending.steering = all.printer.steer = lum::InterruptionsCaught();
    lum::HoldInterruptions();
    try {
      for (size_t t = 0; t < count; t++) threads.emplace_back(Worker, std::ref(all));
    } catch (const std::system_error&) {
      // Fewer threads then; the main thread runs the passes itself if none started.
    }
  }

  run.kept = EncodedStream{};
  size_t kept = 0;
  bool lastonlycopies = false;  // the type-1 encoder's flag; passes of other types carry it on
  for (size_t i = 0; i < all.slots.size(); i++) {
    Slot& slot = all.slots[i];
    if (threads.empty()) {
      RunPass(all, i);
    } else {
      std::unique_lock<std::mutex> hold(all.lock);
      all.finished.wait(hold, [&] { return slot.done; });
    }
    if (all.printer.failed || slot.pass.failure.failed) return EndOnFailure(all, threads, slot);

    if (slot.stream.type == 1)
      lastonlycopies = slot.stream.onlycopies;
    else
      slot.stream.onlycopies = lastonlycopies;
    if (run.kept.size == 0) {
      run.kept = slot.stream;
      kept = i;
    } else if (slot.stream.size < run.kept.size) {
      Discard(all, kept);
      run.kept = slot.stream;
      kept = i;
    } else {
      Discard(all, i);
    }
    const bool stop = run.kept.onlycopies;
    if (run.verbose) {
      const Writing writing(all.printer);
      transcript::PassSize(*run.output, slot.stream.size);
      if (stop) transcript::IdenticalFiles(*run.output);
    }
    if (stop || i + 1 == all.slots.size()) break;
    MakeCurrent(all, i + 1);
  }
  StopAll(all, threads);
  CloseDiscarded(all);
  if (run.verbose && spread > 0) transcript::BestResult(*run.output, run.kept.type, run.kept.vary);
  return CheckOutput(run) && CopyKeptStream(run);
}

}  // namespace lumdelta
