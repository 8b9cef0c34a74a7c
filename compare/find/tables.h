// The sorted tables of an old file's executables, aligned entry by entry
// with the new file's: relocations, symbols and the unwind table. A table
// that gained or lost entries, or whose symbols were ordered anew, is copied
// one shift at a time by the walk (findcompact.h), which pairs entry i with
// old entry i, a neighbour; here each new entry is made from the old entry it
// is, by the entry's key predicted (prediction.h), in runs wherever
// neighbours stay neighbours.
//
// Only the maker chooses these copies: the entry holds them as it holds any
// copy, and the prediction maps by them as by any.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "findcompact.h"
#include "prediction.h"
#include "sources.h"

namespace lumdelta {

// The tables are paired image by image in the order of the images (old
// image i with new image i), part by part of one kind in order, where the
// two agree on the size of their entries.
//
// The stretches of the new file that AlignTables makes: for the walks to
// pass over (CompactWalk::skip), ascending and apart.
std::vector<std::pair<int32_t, int32_t>> TableStretches(const Sources& sources, const lum::exe::References& old,
                                                        const std::vector<lum::exe::Image>& fresh);

// The pieces that make those stretches from the old file's tables;
// `predictor` gives the old entries as they would be copied. Ascending and
// apart.
std::vector<GivenPiece> AlignTables(const Sources& sources, const lum::exe::References& old,
                                    const std::vector<lum::exe::Image>& fresh, const lum::exe::Predictor& predictor);

}  // namespace lumdelta
