#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "Scheme/SchemeScp.h"

namespace scheme {

struct ItemItem {
  int32_t Id = 0;
  int32_t Quality = 0;
  int32_t Price = 0;
  std::string Type;
  int32_t Value = 0;
};

// Item.csv, keyed by Id. Its Load also finds the host address that decides
// where every table file is read from, so it must load first.
class Item final : public Scp {
 public:
  GetResult Get(int32_t key) const override;
  std::string Load() override;
  const char* Name() const override { return "Item"; }

  const std::map<int32_t, ItemItem>& DataList() const { return dataList; }

 private:
  std::map<int32_t, ItemItem> dataList;
};

}  // namespace scheme
