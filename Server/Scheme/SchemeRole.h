/*
 * Declares a one-column table held in a map by Id; a successful Load replaces the map, so record
 * pointers from Get do not outlast it.
 */
#pragma once
#include <cstdint>
#include <map>

#include "Scheme/SchemeScp.h"

namespace scheme {

struct RoleItem {
  int32_t Id = 0;
};

// Role.csv, keyed by Id.
class Role final : public Scp {
 public:
  GetResult Get(int32_t key) const override;
  std::string Load() override;
  const char* Name() const override { return "Role"; }

  const std::map<int32_t, RoleItem>& DataList() const { return dataList; }

 private:
  std::map<int32_t, RoleItem> dataList;
};

}  // namespace scheme
