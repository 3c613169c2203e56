#pragma once
// Table identifiers and the interface every configuration table offers.
#include <any>
#include <cstdint>
#include <string>

namespace scheme {

// One identifier per table, "ID_" + table name; the value is the table's slot
// in the manager.
enum ID : int32_t {
  ID_Min = 0,  // slot 0 stays empty
  ID_Item = 1,
  ID_Level = 2,
  ID_Role = 3,
  ID_RoleLevel = 4,
  ID_Sz = 5,
  ID_Max = 6,  // number of slots
};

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
