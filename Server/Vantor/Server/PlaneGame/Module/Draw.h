#pragma once
// The dice draw: which row of the dice table a draw from 0 to 9999 takes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Scheme/SchemeSz.h"

namespace Module {

// Only this many rows of a category are looked at.
inline constexpr size_t kDrawRows = 6;

// The point that `draw` takes from `candidates`, the rows of one category in
// table order: the point of the first of the first kDrawRows rows whose
// weight is above the draw (a negative point counts as 0); 0 when none is.
uint32_t PointForDraw(std::span<const scheme::SzItem> candidates, int draw);

}  // namespace Module
