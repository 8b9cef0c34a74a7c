// Functions and objects copied from their own old versions. Where code and
// data changed only in their references, or are like their neighbours
// (small functions of the same bytes, vtables), the walk (findcompact.h)
// may copy them from a look-alike elsewhere; their bytes come out as well,
// but the prediction then maps every reference to them by the look-alike's
// shift (prediction.h). The two files say where each of them went: an FDE
// that a copy took to an FDE of the same range names a function's old and
// new start, a symbol of the same name and size an object's, and the
// instruction that loads a jump table the table's. Each such
// stretch is made from its own old bytes where that costs no more than what
// the walk found: no more new bytes that are literal or differ from their
// prediction.
//
// Only the maker chooses these copies.
#pragma once

#include <vector>

#include "findcompact.h"
#include "prediction.h"
#include "sources.h"

namespace lumdelta {

// The pieces that make the new file's functions and objects from their own
// old bytes, where that costs no more than `found`'s steps (predicted by
// `predictor`, over `map`); ascending and apart.
std::vector<GivenPiece> AnchorExtents(const Sources& sources, const lum::exe::References& old,
                                      const std::vector<lum::exe::Image>& fresh, const lum::exe::Layout& layout,
                                      const lum::exe::PositionMap& map, const lum::exe::Predictor& predictor,
                                      const CompactStreams& found);

}  // namespace lumdelta
