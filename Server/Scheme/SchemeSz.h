#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Scheme/SchemeScp.h"

namespace scheme {

// One row of the dice table: the throw considers the row under the
// conditions PlayerNum, FinialPlane, FinialArea and FinialPoint, and takes its
// point Ds when the draw lies below the cumulative Weight.
struct SzItem {
  int32_t Ds = 0;
  int32_t Weight = 0;
  int32_t PlayerNum = 0;
  int32_t FinialPlane = 0;
  int32_t FinialArea = 0;
  int32_t FinialPoint = 0;

  bool operator==(const SzItem&) const = default;
};

// A complete dice list; a new one replaces it whole, so a holder of this
// pointer never sees a list being rebuilt.
using SzList = std::shared_ptr<const std::vector<SzItem>>;

// Sz.csv, the dice table: a list in file order, no key.
// Thread-safe: LoadData may run on a web request while games read DataList.
class Sz final : public Scp {
 public:
  using Check = std::function<std::string(const std::vector<SzItem>&)>;

  // The table has no key: no record and no error, for every key.
  GetResult Get(int32_t key) const override;
  // Appends the file's rows to the list (a second call appends them again).
  std::string Load() override;
  const char* Name() const override { return "Sz"; }

  // Reads the file again and replaces the list with its rows once `check`
  // (when given) returns "". On a read failure or a failed check the old list
  // stays and the error is returned. `loaded`, when given, receives the list
  // this call put in place.
  std::string LoadData(const Check& check = {}, SzList* loaded = nullptr);

  // The current list, never null.
  SzList DataList() const;

 private:
  void swapIn(SzList list);

  mutable std::mutex mu_;
  SzList dataList_ = std::make_shared<const std::vector<SzItem>>();
};

// Whether every row category the throw draws from can answer every draw 0 to
// 9999: "" when it can, else the first category that falls short.
std::string CheckDiceRows(const std::vector<SzItem>& rows);

}  // namespace scheme
