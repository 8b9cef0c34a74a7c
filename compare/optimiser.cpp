#include "optimiser.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "copy.h"
#include "encode1.h"
#include "encode2.h"
#include "encode3.h"
#include "encode4.h"
#include "files.h"
#include "format.h"
#include "frame.h"
#include "lumdelta.h"
#include "pass.h"
#include "signals.h"
#include "state.h"

namespace lumdelta {

int passthreads = 0;

namespace {

// One pass of the optimiser: its coding, its walk, its result (the BlockDataB
// of this pass) and whether it has finished.
struct Slot {
  uint32_t type = 1;
  int32_t vary = 0;
  Pass pass;
  BlockData record{};
  bool notemporary = false;  // its temporary file could not be created
  bool done = false;         // guarded by Passes::lock
};

// The passes of one run and the threads that run them.
struct Passes {
  std::vector<Slot> slots;
  PassPrinter printer;
  Run* run = nullptr;
  bool deep = false;
  std::mutex lock;
  std::condition_variable finished;
  size_t next = 0;        // the next pass to start (guarded by lock)
  bool stopping = false;  // no pass is to start any more (guarded by lock)
};

void RunEncoder(Slot& slot) {
  switch (slot.type) {
    case 1: SearchPatches1(slot.pass, slot.record, slot.record.file); break;
    case 2: SearchPatches2(slot.pass, slot.record, slot.record.file); break;
    case 3: SearchPatches3(slot.pass, slot.record, slot.record.file); break;
    default: SearchPatches4(slot.pass, slot.record, slot.record.file); break;
  }
}

// Runs pass `i` from its pass line to its last block.
void RunPass(Passes& all, size_t i) {
  Slot& slot = all.slots[i];
  Pass& pass = slot.pass;
  pass.run = all.run;
  pass.printer = &all.printer;
  pass.index = int(i);
  if (all.deep)
    PassPrint(pass, "\r\x1b[1A\x1b[K Pass %2d of %2d\n", int(i + 1), 12);
  else
    PassPrint(pass, "\r\x1b[1A\x1b[K Pass %d of %d\n", int(i + 1), 4);
  // A match found for another coding must not be reused: each pass starts
  // with an empty cache.
  ResetPass(pass, *all.run, 3 + slot.vary, 10 + slot.vary);
  slot.record.size = lum::EntryFieldsAfterSize;
  slot.record.blocks = 0;
  slot.record.mode = slot.type;
  slot.record.vary = slot.vary;
  slot.record.file = lum::OpenTempFile();
  if (slot.record.file == nullptr)
    slot.notemporary = true;
  else
    RunEncoder(slot);
}

void Worker(Passes& all) {
  while (true) {
    size_t i;
    {
      std::lock_guard<std::mutex> hold(all.lock);
      if (all.stopping || all.next >= all.slots.size()) return;
      i = all.next++;
    }
    RunPass(all, i);
    {
      std::lock_guard<std::mutex> hold(all.lock);
      all.slots[i].done = true;
    }
    all.finished.notify_all();
  }
}

// Lets pass `i` print straight to standard output: first what it printed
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

// Closes the temporary files of every pass but the kept one (BlockDataA's,
// which the cleanup closes).
void CloseDiscarded(Passes& all) {
  Run& run = *all.run;
  for (Slot& slot : all.slots)
    if (slot.record.file != run.BlockDataA.file) lum::CloseFile(slot.record.file);
}

// The temporary file of pass `i` once its result is not kept.
void Discard(Passes& all, size_t i) {
  Run& run = *all.run;
  FILE*& file = all.slots[i].record.file;
  if (file == run.BlockDataA.file) run.BlockDataA.file = nullptr;
  lum::CloseFile(file);
}

// Stops the passes on a pass's failure and records it, as the pass itself
// would have alone. Always false.
bool EndOnFailure(Passes& all, std::vector<std::thread>& threads, const Slot& slot) {
  Run& run = *all.run;
  StopAll(all, threads);
  CloseDiscarded(all);
  if (all.printer.failed) return Fail(run, "Error while writing output.", 15, true);
  if (slot.notemporary) return Fail(run, "Cannot open temporary file.", 15, true);
  // Otherwise the pass stopped on a failure of its own, recorded as for a
  // pass that runs alone; a pass that ended here without one is an internal
  // error.
  if (!PassSucceeded(run, slot.pass)) return false;
  return InternalError(run, slot.pass.failurenumber);
}

// How many passes run side by side: as many as the machine has cores (or
// `passthreads`), no more than there are passes, and fewer when memory is
// short (each pass needs some memory of its own).
size_t ThreadCount(size_t passes) {
  size_t wanted = passthreads > 0 ? size_t(passthreads) : size_t(std::thread::hardware_concurrency());
  if (wanted == 0) wanted = 1;
  if (wanted > passes) wanted = passes;
  std::vector<void*> room;
  while (room.size() + 1 < wanted) {
    void* p = lum::lumalloc(size_t(4) << 20);
    if (p == nullptr) break;
    room.push_back(p);
  }
  for (void* p : room) free(p);
  return room.size() + 1;
}

// Appends the first size - 20 bytes of the kept temporary file to the patch file.
bool CopyKeptStream(Run& run) {
  if (fseeko(run.BlockDataA.file, 0, SEEK_SET) != 0) return Fail(run, "Error while reading temporary file", 15, true);
  const int64_t count = run.BlockDataA.size - lum::EntryFieldsAfterSize;
  switch (lum::CopyThroughBuffer(run.BlockDataA.file, run.patchfile, uint64_t(count))) {
    case lum::CopyResult::Done: break;
    case lum::CopyResult::WriteFailed:
      return FailWith(run, 15, true, "Error while writing %s\n", run.patchfilename);
    default:
      return Fail(run, "Error while reading temporary file", 15, true);
  }
  return true;
}

}  // namespace

bool Optimise(Run& run, uint32_t* type) {
  const bool deep = run.deep, verbose = run.verbosemode;
  Passes all;
  all.run = &run;
  all.deep = deep;
  const int32_t lowest = deep ? -1 : 0, highest = deep ? 1 : 0;
  all.slots = std::vector<Slot>(size_t(4 * (highest - lowest + 1)));
  for (uint32_t type = 1, k = 0; type <= 4; type++)
    for (int32_t vary = lowest; vary <= highest; vary++, k++) {
      all.slots[k].type = type;
      all.slots[k].vary = vary;
    }
  all.printer.held.resize(all.slots.size());

  std::vector<std::thread> threads;
  const size_t count = ThreadCount(all.slots.size());
  // Threads start with interruptions held back (see PassPrinter); the main
  // thread holds them until the passes are done, and lets them through again
  // when it returns.
  struct Steering {
    bool on = false;
    ~Steering() {
      if (on) lum::ReleaseInterruptions();
    }
  } steering;
  if (count > 1) {
    steering.on = all.printer.steer = lum::InterruptionsCaught();
    lum::HoldInterruptions();
    try {
      for (size_t t = 0; t < count; t++) threads.emplace_back(Worker, std::ref(all));
    } catch (const std::system_error&) {
      // Fewer threads then; the main thread runs the passes itself if none started.
    }
  }

  run.BlockDataA = BlockData{};
  size_t kept = 0;
  uint32_t lastidentical = 0;  // the type-1 encoder's flag; passes of other types carry it on
  for (size_t i = 0; i < all.slots.size(); i++) {
    Slot& slot = all.slots[i];
    if (threads.empty()) {
      {
        std::lock_guard<std::mutex> hold(all.lock);
        all.next = i + 1;
      }
      RunPass(all, i);
    } else {
      std::unique_lock<std::mutex> hold(all.lock);
      all.finished.wait(hold, [&] { return slot.done; });
    }
    if (all.printer.failed || slot.notemporary || slot.pass.failure != PassRunning)
      return EndOnFailure(all, threads, slot);

    if (slot.type == 1)
      lastidentical = slot.record.identical;
    else
      slot.record.identical = lastidentical;
    if (run.BlockDataA.size == 0) {
      run.BlockDataA = slot.record;
      kept = i;
    } else if (slot.record.size < run.BlockDataA.size) {
      Discard(all, kept);
      run.BlockDataA = slot.record;
      kept = i;
    } else {
      Discard(all, i);
    }
    const bool stop = run.BlockDataA.identical == 1;
    if (verbose) {
      const Writing writing(all.printer);
      lum::Print(*run.output, "\r\x1b[1A\x1b[14C%8ld\n\n", long(slot.record.size));
      if (stop) lum::Print(*run.output, "\x1b[1A Oldfile and newfile are identical.\n\n");
    }
    if (stop || i + 1 == all.slots.size()) break;
    MakeCurrent(all, i + 1);
  }
  StopAll(all, threads);
  CloseDiscarded(all);
  if (verbose && deep)
    lum::Print(*run.output, "\x1b[1A Best result with MODE %ld VARY %d.\n\n", long(run.BlockDataA.mode),
               int(run.BlockDataA.vary));
  *type = run.BlockDataA.mode;
  return CheckOutput(run) && CopyKeptStream(run);
}

}  // namespace lumdelta
