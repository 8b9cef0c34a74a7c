// The predicted bytes of a compact entry whose differences are new minus
// predicted (compactformat.h, Codec::LzmaPredicted): the old file's bytes,
// with every reference (references.h) that a copy takes whole re-encoded for
// where its target went. The maker and the applier compute them with the
// same code from the same things: the old file, its references, the entry's
// copies and the layout it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "references.h"

namespace lum::exe {

// One copy of an entry's steps: old bytes [oldstart, oldstart + length) make
// the new bytes from newstart on. length > 0.
struct Copy {
  int64_t oldstart, newstart, length;
};

// Where old positions went, by the copies. A position that copies take goes
// where the longest of them takes it (of equally long ones, the first in
// step order); one that none takes goes as the nearest position that one
// takes (the lower one of two as near). Every position of the old file and
// around it is mapped; without copies, to itself.
class PositionMap {
 public:
  // `copies` in step order, over an old file of `oldlength` bytes. False
  // when memory runs out.
  bool Build(const std::vector<Copy>& copies, int64_t oldlength);
  int64_t Map(int64_t position) const;

 private:
  static constexpr int BucketBits = 12;
  std::vector<int64_t> starts_;   // first position of each piece of one shift, ascending; starts_[0] stands for all below
  std::vector<int64_t> shifts_;   // new minus old position in each piece
  std::vector<uint32_t> buckets_; // per 4 KB of the old file: the piece that holds its first position
};

// A load of a new image, as the entry states it (layout): numbers taken
// modulo 2^64, whatever they are.
struct NewLoad {
  uint64_t vaddr = 0, memsz = 0, offset = 0, filesz = 0;
};

// What the applier cannot see of the new file's images, per image of the old
// file in its order: where the new one begins and its loads. An image that is
// not described is taken to begin where the old one does, with its loads.
// An address in a load's zero-filled tail (no copy takes it) goes as the
// last of its image's zero pieces at or below it says; below the first, as
// far behind the new load's file bytes as it was behind the old one's.
// Where the addresses of a stretch of the old image's zero-filled tails
// went: those from `from` on (up to the next piece's) moved by `shift`.
struct ZeroPiece {
  uint64_t from = 0, shift = 0;
};

struct NewImage {
  bool described = false;
  uint64_t base = 0;
  std::vector<NewLoad> loads;
  std::vector<ZeroPiece> zeropieces;  // ascending `from`
};
struct Layout {
  std::vector<NewImage> images;  // may be shorter than the old file's images
};

// The layout's bytes (compactformat.h): appends them to `out`.
void PutLayout(const Layout& layout, const References& old, std::vector<unsigned char>* out);
// Reads the `size` layout bytes at p, for an old file of `old`'s images.
// False when they are not a layout of that many images or more bytes are
// left (numbers are read modulo 2^64, so any number is taken).
bool GetLayout(const unsigned char* p, size_t size, const References& old, Layout* out);

// The layout that describes `fresh`'s images for the images of `old`: each
// old image paired with the new one that begins where the map takes its
// first byte, or else the new one at the same index. Its zero pieces follow
// the references that `copies` take whole into zero-filled tails, where the
// new bytes (`newfile`) say their targets went: a piece begins where a run of
// at least two such references moved alike begins.
Layout LayoutFor(const References& old, const unsigned char* oldfile, int64_t oldlength,
                 const std::vector<Image>& fresh, const unsigned char* newfile, const std::vector<Copy>& copies,
                 const PositionMap& map);

// What the maker counts of a prediction (VERBOSE): per kind, the references
// copies took whole, and of them those predicted to the new bytes.
struct Tally {
  int64_t sites[KindCount] = {};
  int64_t right[KindCount] = {};
};

class Predictor {
 public:
  // Everything is read, not copied: it must outlive the predictor.
  Predictor(const unsigned char* old, int64_t oldlength, const References& refs, const PositionMap& map,
            const Layout& layout)
      : old_(old), oldlength_(oldlength), refs_(refs), map_(map), layout_(layout) {}

  // The predicted bytes of the old bytes [at, at + n), which lie in `copy`,
  // into `out`. A reference counts when the copy takes all of its bytes; a
  // target that does not map back into its image, or a value that does not
  // fit its field, leaves the old bytes. With `fresh` (the new bytes the
  // copy makes from `at` on), `tally` counts the references.
  void Predict(const Copy& copy, int64_t at, size_t n, unsigned char* out, const unsigned char* fresh = nullptr,
               Tally* tally = nullptr) const;

  // The whole old file as the map takes it: each reference predicted as if
  // it moved as its first byte does. The maker's walk measures agreement
  // against it (findcompact.h). `out` has room for the old file.
  void PredictAll(unsigned char* out) const;

  // For the maker: the address `site` names (one of the forms that name
  // one address), and the one its new bytes `now` name when a copy moved it
  // by `shift`; ZeroFilledTarget only where that address lies in a
  // zero-filled tail.
  bool Observed(const Site& site, int64_t shift, const unsigned char* now, uint64_t* target, uint64_t* moved) const;
  bool ZeroFilledTarget(const Site& site, int64_t shift, const unsigned char* now, uint64_t* target,
                        uint64_t* moved) const;

 private:
  bool Predicted(const Site& site, int64_t shift, unsigned char* field) const;
  bool MapAddress(size_t image, uint64_t vaddr, uint64_t* mapped) const;
  bool NewAddress(size_t image, int load, int64_t newposition, uint64_t* vaddr) const;
  bool NewLoadOf(size_t image, int load, uint64_t* base, NewLoad* newload) const;

  const unsigned char* old_;
  int64_t oldlength_;
  const References& refs_;
  const PositionMap& map_;
  const Layout& layout_;
};

}  // namespace lum::exe
