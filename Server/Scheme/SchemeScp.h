#pragma once
// The interface every configuration table offers. Kept apart from the
// identifiers in SchemeDef.h, which conf rewrites and which includes every
// table's header.
#include <any>
#include <cstdint>
#include <string>

namespace scheme {

// What Get finds: `record` holds a pointer to the table's record type
// (for example const ItemItem*) or nothing; `err` is "not find" when a keyed
// table has no record under the key.
struct GetResult {
  std::any record;
  std::string err;
};

class Scp {
 public:
  virtual ~Scp() = default;
  virtual GetResult Get(int32_t key) const = 0;
  // Reads the table file; returns "" or the reason the file gave no table.
  virtual std::string Load() = 0;
  // The table's name, which is also its file name without ".csv".
  virtual const char* Name() const = 0;
};

}  // namespace scheme
