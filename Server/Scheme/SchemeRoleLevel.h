/*
 * Declares a table of level rows, kept in a map by Id that Load fills.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "Scheme/SchemeScp.h"

namespace scheme {

struct RoleLevelItem {
  int32_t Level = 0;
  // Kept as text, so its content cannot fail the load as a bad Level, Id or Role cell does.
  std::string Cost;
  int32_t Id = 0;
  int32_t Role = 0;
};

// RoleLevel.csv, keyed by Id.
class RoleLevel final : public Scp {
 public:
  GetResult Get(int32_t key) const override;
  std::string Load() override;
  const char* Name() const override { return "RoleLevel"; }

  const std::map<int32_t, RoleLevelItem>& DataList() const { return dataList; }

 private:
  std::map<int32_t, RoleLevelItem> dataList;
};

}  // namespace scheme
