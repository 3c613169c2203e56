/*
 * Fills a map of level rows keyed by their Level column and answers lookups and the highest level
 * from it.
 */
#include "Scheme/SchemeLevel.h"

#include <algorithm>

#include "Scheme/SchemeLoad.h"

namespace scheme {
namespace {

const FieldSpec<LevelItem> kFields[] = {
    {"Level", &LevelItem::Level},
    {"Exp", &LevelItem::Exp},
    {"HeroMaxLevel", &LevelItem::HeroMaxLevel},
    {"MaxEnergy", &LevelItem::MaxEnergy},
    {"MaxStorageEnergy", &LevelItem::MaxStorageEnergy},
    {"LevelPrize", &LevelItem::LevelPrize},
};

}  // namespace

GetResult Level::Get(int32_t key) const { return FindKeyed(dataList, key); }

std::string Level::Load() { return LoadKeyed<LevelItem>(Name(), kFields, &LevelItem::Level, dataList); }

int32_t Level::GetMaxLevel() const {
  // Starting at 0 makes an empty table, or one with only negative levels, give 0.
  int32_t best = 0;
  for (const auto& [key, item] : dataList) best = std::max(best, item.Level);
  return best;
}

}  // namespace scheme
