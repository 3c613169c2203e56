#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Scheme/SchemeSz.h"

namespace Utils {

// The outcome of reading the dice table: the new rows, or an error and no rows.
struct DiceLoad {
  std::shared_ptr<const std::vector<scheme::SzItem>> rows;
  std::string error;  // "" on success
};

// Reads Sz.csv again into the table manager's dice table and checks that the
// throw can use it. On failure the table keeps its previous rows, so a bad
// reload leaves the game on the old dice. Safe to call while games read the
// table's list.
DiceLoad ReadFile();

}  // namespace Utils
