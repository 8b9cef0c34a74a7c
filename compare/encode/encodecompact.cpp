#include "encodecompact.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bigendian.h"
#include "compactcodec.h"
#include "anchors.h"
#include "elf.h"
#include "findcompact.h"
#include "format.h"
#include "messages.h"
#include "prediction.h"
#include "tables.h"
#include "transcript.h"

namespace lumdelta {

namespace compact = lum::compact;

namespace {

// The streams of the patch file's compact entries, decoded: the dictionaries
// of a new one. False with the pass's failure recorded when an entry cannot
// be read (memory, or a crafted entry behind a valid checksum).
bool EarlierStreams(const Image& patchfile, Pass& pass, compact::Dictionaries* out) {
  if (patchfile.length < lum::PatchHeaderSize) return true;
  const uint32_t count = lum::get32(patchfile.bytes + lum::EntryCountOffset);
  compact::Where where;
  const compact::Fault fault =
      compact::ReadDictionaries(compact::ImageReader(patchfile.bytes, patchfile.length), count,
                                uint64_t(lum::MaxFileLength), out, &where);
  if (fault == compact::Fault::None) return true;
  if (fault == compact::Fault::OutOfMemory) return lum::Fail(pass.failure, message::NotEnoughMemory);
  return lum::Fail(pass.failure, message::BadCompactEntry);
}

// An entry's differences against the predicted bytes (compactformat.h) and
// the layout they were predicted with.
struct PredictedDifferences {
  std::vector<unsigned char> differences;
  std::vector<unsigned char> layout;
  lum::exe::Tally tally;
};

// The differences of the copies in `raw` against the bytes predicted from
// the old file's references `refs` (the new file's images are `fresh`).
// False when memory is short for them (the entry is then made without).
bool Predict(const Sources& sources, const lum::exe::References& refs, const std::vector<lum::exe::Image>& fresh,
             const CompactStreams& raw, PredictedDifferences* out) {
  namespace exe = lum::exe;
  try {
    const Image& old = sources.oldfile;
    const Image& now = sources.newfile;
    exe::PositionMap map;
    if (!map.Build(raw.copies, old.length)) return false;
    const exe::Layout layout = exe::LayoutFor(refs, old.bytes, old.length, fresh, now.bytes, raw.copies, map);
    out->layout.clear();
    exe::PutLayout(layout, refs, &out->layout);
    if (out->layout.size() > UINT16_MAX) return false;
    const exe::Predictor predictor(old.bytes, old.length, refs, map, layout);
    out->differences.resize(raw.differences.size());
    unsigned char* d = out->differences.data();
    std::vector<unsigned char> predicted(size_t(1) << 16);
    for (const exe::Copy& copy : raw.copies) {
      for (int64_t done = 0; done < copy.length;) {
        const size_t n = size_t(std::min<int64_t>(copy.length - done, int64_t(predicted.size())));
        const unsigned char* bytes = now.bytes + copy.newstart + done;
        predictor.Predict(copy, copy.oldstart + done, n, predicted.data(), bytes, &out->tally);
        for (size_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(bytes[i] - predicted[i]);
        d += n;
        done += int64_t(n);
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// What the steps of `raw` predict: their map, the layout and the predictor
// over the old file.
struct Prediction {
  lum::exe::PositionMap map;
  lum::exe::Layout layout;
  std::unique_ptr<lum::exe::Predictor> predictor;
};

// False when memory is short.
bool PredictBy(const Sources& sources, const lum::exe::References& refs, const std::vector<lum::exe::Image>& fresh,
               const CompactStreams& raw, Prediction* out) {
  namespace exe = lum::exe;
  try {
    const Image& old = sources.oldfile;
    if (!out->map.Build(raw.copies, old.length)) return false;
    out->layout = exe::LayoutFor(refs, old.bytes, old.length, fresh, sources.newfile.bytes, raw.copies, out->map);
    out->predictor.reset(new exe::Predictor(old.bytes, old.length, refs, out->map, out->layout));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The old file with its references predicted by `prediction`, which a
// second walk compares the new file with; empty when memory is short.
std::vector<unsigned char> PredictedView(const Sources& sources, const Prediction& prediction) {
  std::vector<unsigned char> view;
  try {
    view.resize(size_t(sources.oldfile.length) + 8);
    prediction.predictor->PredictAll(view.data());
  } catch (const std::bad_alloc&) {
    view.clear();
  }
  return view;
}

size_t NonZero(const std::vector<unsigned char>& bytes) {
  return bytes.size() - size_t(std::count(bytes.begin(), bytes.end(), 0));
}

// The steps for an old file whose executables hold `refs`, and their
// differences against the prediction. The walk passes over the tables,
// which are made entry by entry later (tables.h), and is made twice: the
// second time it compares the new file with the old one's references as the
// first walk's copies predict them. Then functions and objects are made from
// their own old bytes (anchors.h), then the tables, their keys predicted by
// the copies the functions and objects now have. False, with nothing in
// `out`, where that leaves no fewer difference bytes that are not zero and
// literal bytes than the first walk's steps with the tables made entry by
// entry without prediction, or where memory is short for it (a failure of
// the pass stops it all the same).
bool FindPredicted(const Sources& sources, Pass& pass, const lum::exe::References& refs, CompactStreams* out,
                   PredictedDifferences* prediction) {
  const std::vector<lum::exe::Image> fresh = lum::exe::FindImages(sources.newfile.bytes, sources.newfile.length);
  CompactWalk walk;
  walk.walks = 2;
  walk.skip = TableStretches(sources, refs, fresh);
  CompactStreams& steps = *out;
  CompactStreams given;
  size_t plaincost;  // what the prediction must beat
  {
    CompactStreams first;
    FindCompactSteps(sources, pass, first, walk);
    if (pass.Stopped()) return false;
    // The first walk's steps with the tables made entry by entry as they are.
    const lum::exe::References none;
    const lum::exe::PositionMap same;
    const lum::exe::Layout layout;
    const lum::exe::Predictor plain(sources.oldfile.bytes, sources.oldfile.length, none, same, layout);
    GiveCompactSteps(sources, pass, first, AlignTables(sources, refs, fresh, plain), given);
    if (pass.Stopped()) return false;
    plaincost = NonZero(given.differences) + given.literals.size();
    given = CompactStreams{};

    Prediction byfirst;
    if (!PredictBy(sources, refs, fresh, first, &byfirst)) return false;
    const std::vector<unsigned char> view = PredictedView(sources, byfirst);
    if (view.empty()) return false;
    first = CompactStreams{};
    walk.view = view.data();
    walk.number = 1;
    FindCompactSteps(sources, pass, steps, walk);
    if (pass.Stopped()) return false;
  }
  // `from`'s steps with functions and objects made from their own old
  // bytes, into `to`.
  auto anchored = [&](const CompactStreams& from, CompactStreams& to) {
    Prediction by;
    if (!PredictBy(sources, refs, fresh, from, &by)) return false;
    GiveCompactSteps(sources, pass, from, AnchorExtents(sources, refs, fresh, by.layout, by.map, *by.predictor, from),
                     to);
    return !pass.Stopped();
  };
  // `from`'s steps with the tables made entry by entry, their keys predicted
  // by `by`'s copies, into `to` (which may be `by`).
  auto aligned = [&](const CompactStreams& by, const CompactStreams& from, CompactStreams& to) {
    Prediction keys;
    if (!PredictBy(sources, refs, fresh, by, &keys)) return false;
    GiveCompactSteps(sources, pass, from, AlignTables(sources, refs, fresh, *keys.predictor), to);
    return !pass.Stopped();
  };
  // Anchored twice: vtables that now come from their own old bytes say
  // where more functions went. Aligned twice: the unwind table's entries
  // are relative to its header, which the first alignment places.
  if (!anchored(steps, given) || !anchored(given, steps)) return false;
  if (!aligned(steps, steps, given) || !aligned(given, steps, given)) return false;
  steps = std::move(given);
  if (!Predict(sources, refs, fresh, steps, prediction)) return false;
  if (NonZero(prediction->differences) + steps.literals.size() < plaincost) return true;
  *out = CompactStreams{};
  return false;
}

// The differences, about as long as the new file and mostly zero, take
// most of the compression's time. Up to this size COMPACT compresses them as
// hard as COMPACT DEEP (a few seconds at most); above it, at the normal
// effort, which takes about half the time for 5 to 8 per cent more bytes.
constexpr size_t DeepDifferencesLimit = size_t(16) << 20;

// `deep`: the differences at the deep effort whatever their size.
void Encode(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out, bool deep) {
  stream.type = compact::CompactEntryType;
  stream.blocks = 0;
  if (sources.index == nullptr && sources.oldfile.length > 0) {
    lum::Fail(pass.failure, message::NotEnoughMemory);
    return;
  }
  compact::Dictionaries dictionaries;
  if (!EarlierStreams(sources.patchfile, pass, &dictionaries)) return;
  bool continues = false;
  for (int s = 0; s < compact::StreamCount; s++) continues |= dictionaries.Size(compact::Stream(s)) > 0;

  // Where the old file holds executables, the steps and differences of
  // FindPredicted; else, or where those do not pay, the steps of one walk.
  lum::exe::References refs;
  const bool executable =
      lum::exe::FindReferences(sources.oldfile.bytes, sources.oldfile.length, sources.tuning.compactthreads, &refs) &&
      !refs.sites.empty();
  CompactStreams steps;
  PredictedDifferences prediction;
  const bool predicted = executable && FindPredicted(sources, pass, refs, &steps, &prediction);
  if (pass.Stopped()) return;
  // Let go before the streams are compressed, when memory peaks: the
  // references, and the differences against the old bytes where those
  // against the prediction replace them.
  refs = lum::exe::References{};
  if (predicted) std::vector<unsigned char>().swap(steps.differences);
  if (!predicted) {
    CompactWalk walk;
    walk.quiet = executable;  // the figures went to 100 already
    FindCompactSteps(sources, pass, steps, walk);
    if (pass.Stopped()) return;
  }
  const CompactStreams& raw = steps;
  if (pass.out->listblocks) {
    ListCompactSteps(pass, raw);
    if (predicted)
      for (int k = 0; k < lum::exe::KindCount; k++)
        if (prediction.tally.sites[k] > 0)
          transcript::PredictedReferences(pass, lum::exe::KindsOf(lum::exe::MachineX86_64, lum::exe::Kind(k)).name,
                                          prediction.tally.sites[k], prediction.tally.right[k]);
  }

  const size_t differences = predicted ? prediction.differences.size() : raw.differences.size();
  const compact::Effort effort =
      deep || differences <= DeepDifferencesLimit ? compact::Effort::Deep : compact::Effort::Normal;
  compact::PayloadHeader header;
  header.codec = uint8_t(predicted ? compact::Codec::LzmaPredicted : compact::Codec::Lzma);
  header.flags = continues ? compact::ContinuesEarlierEntries : 0;
  header.reserved = predicted ? uint16_t(prediction.layout.size()) : 0;
  header.newsize = uint32_t(sources.newfile.length);
  const std::vector<unsigned char>* decoded[compact::StreamCount] = {
      &raw.control, predicted ? &prediction.differences : &raw.differences, &raw.literals};
  std::vector<unsigned char> coded[compact::StreamCount];
  int64_t size = lum::EntryFieldsAfterSize + compact::StreamsOffset(header);
  for (int s = 0; s < compact::StreamCount; s++) {
    const compact::Stream kind = compact::Stream(s);
    const std::vector<unsigned char>& bytes = *decoded[s];
    if (compact::CompressLong(kind, bytes.data(), bytes.size(), continues ? dictionaries.Data(kind) : nullptr,
                              continues ? dictionaries.Size(kind) : 0, &coded[s], effort,
                              sources.tuning.compactthreads) != compact::Fault::None) {
      lum::Fail(pass.failure, message::NotEnoughMemory);
      return;
    }
    header.streams[s] = compact::StreamSize{uint32_t(bytes.size()), uint32_t(coded[s].size())};
    size += int64_t(coded[s].size());
    if (pass.out->listblocks) transcript::CompactStreamSize(pass, kind, bytes.size(), coded[s].size());
  }
  // Larger than the format allows: the driver refuses it by its size.
  stream.size = size;
  stream.blocks = int32_t(raw.steps);
  if (size > lum::MaxFileLength) return;

  unsigned char head[compact::PayloadHeaderSize];
  compact::PutPayloadHeader(header, head);
  fwrite(head, 1, sizeof head, out);
  if (predicted) fwrite(prediction.layout.data(), 1, prediction.layout.size(), out);
  for (const std::vector<unsigned char>& bytes : coded) fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace

void EncodeCompact(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  Encode(sources, pass, stream, out, false);
}

void EncodeCompactDeep(const Sources& sources, Pass& pass, EncodedStream& stream, FILE* out) {
  Encode(sources, pass, stream, out, true);
}

}  // namespace lumdelta
