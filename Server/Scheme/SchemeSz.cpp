/*
 * Keeps the dice rows as an immutable shared list and checks whether a list covers the throw's
 * draws. Both loaders build a new vector and put its pointer in place under mu_, so a reader
 * holding the earlier list is unaffected. Load extends the current rows, whereas LoadData replaces
 * them after an optional check. CheckDiceRows has the signature of such a check and walks the
 * categories from diceCategories.
 */
#include "Scheme/SchemeSz.h"

#include <functional>

#include "Scheme/SchemeLoad.h"

namespace scheme {
namespace {

const FieldSpec<SzItem> kFields[] = {
    {"Ds", &SzItem::Ds},
    {"Weight", &SzItem::Weight},
    {"PlayerNum", &SzItem::PlayerNum},
    {"FinialPlane", &SzItem::FinialPlane},
    {"FinialArea", &SzItem::FinialArea},
    {"FinialPoint", &SzItem::FinialPoint},
};

// The throw looks at no more than this many rows of a category, and draws
// below this bound.
constexpr size_t kRowsLooked = 6;
constexpr int32_t kDrawBound = 10000;

struct Category {
  std::string name;
  std::function<bool(const SzItem&)> holds;
};

std::vector<Category> diceCategories() {
  std::vector<Category> out;
  // Two player numbers with two conditions each, plus the one after the loop, make five
  // categories.
  for (int32_t p : {1, 2}) {
    out.push_back({"FinialPlane=2 PlayerNum=" + std::to_string(p),
                   [p](const SzItem& r) { return r.FinialPlane == 2 && r.PlayerNum == p; }});
    out.push_back({"FinialPlane=1 FinialArea=1 PlayerNum=" + std::to_string(p),
                   [p](const SzItem& r) { return r.FinialPlane == 1 && r.FinialArea == 1 && r.PlayerNum == p; }});
  }
  out.push_back({"FinialPlane=1 FinialArea=1 FinialPoint=6",
                 [](const SzItem& r) { return r.FinialPlane == 1 && r.FinialArea == 1 && r.FinialPoint == 6; }});
  return out;
}

}  // namespace

GetResult Sz::Get(int32_t) const { return {}; }

std::string Sz::Load() {
  std::vector<SzItem> rows;
  if (std::string err = ReadRecords<SzItem>(Name(), kFields, rows); !err.empty()) return err;
  std::lock_guard<std::mutex> lk(mu_);
  // Copying under the lock keeps a concurrent replacement from being lost between reading the old
  // list and storing the new one.
  auto merged = std::make_shared<std::vector<SzItem>>(*dataList_);
  merged->insert(merged->end(), rows.begin(), rows.end());
  dataList_ = std::move(merged);
  return "";
}

std::string Sz::LoadData(const Check& check, SzList* loaded) {
  auto rows = std::make_shared<std::vector<SzItem>>();
  if (std::string err = ReadRecords<SzItem>(Name(), kFields, *rows); !err.empty()) return err;
  // Runs without mu_ held, so a check may call DataList without deadlock.
  if (check) {
    if (std::string err = check(*rows); !err.empty()) return err;
  }
  // Must come before the move below, which leaves rows null.
  if (loaded) *loaded = rows;
  swapIn(std::move(rows));
  return "";
}

SzList Sz::DataList() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dataList_;
}

void Sz::swapIn(SzList list) {
  std::lock_guard<std::mutex> lk(mu_);
  dataList_ = std::move(list);
}

std::string CheckDiceRows(const std::vector<SzItem>& rows) {
  for (const Category& c : diceCategories()) {
    size_t seen = 0;
    bool covered = false;
    for (const SzItem& r : rows) {
      if (!c.holds(r)) continue;
      // The highest draw is 9999 and must lie below Weight, so 10000 covers it and 9999 does not.
      if (r.Weight >= kDrawBound) covered = true;
      // A covering row after the sixth match does not count.
      if (++seen == kRowsLooked || covered) break;
    }
    if (seen == 0) return "dice table: no rows for " + c.name;
    if (!covered) return "dice table: no row covers draws up to " + std::to_string(kDrawBound - 1) + " for " + c.name;
  }
  return "";
}

}  // namespace scheme
