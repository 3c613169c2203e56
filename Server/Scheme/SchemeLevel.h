#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "Scheme/SchemeScp.h"

namespace scheme {

struct LevelItem {
  int32_t Level = 0;
  int32_t Exp = 0;
  int32_t HeroMaxLevel = 0;
  int32_t MaxEnergy = 0;
  int32_t MaxStorageEnergy = 0;
  std::string LevelPrize;
};

// Level.csv, keyed by Level.
class Level final : public Scp {
 public:
  GetResult Get(int32_t key) const override;
  std::string Load() override;
  const char* Name() const override { return "Level"; }

  // The highest level in the table; 0 when it has none above 0.
  int32_t GetMaxLevel() const;
  const std::map<int32_t, LevelItem>& DataList() const { return dataList; }

 private:
  std::map<int32_t, LevelItem> dataList;
};

}  // namespace scheme
