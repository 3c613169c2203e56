#include "PlaneGame/Utils/CsvReaderUtil.h"

#include "Scheme/SchemeMgr.h"

namespace Utils {

DiceLoad ReadFile() {
  auto* sz = dynamic_cast<scheme::Sz*>(scheme::GetSchemeById(scheme::ID_Sz));
  if (!sz) return {nullptr, "dice table is not registered"};
  DiceLoad out;
  out.error = sz->LoadData(scheme::CheckDiceRows, &out.rows);
  if (!out.error.empty()) out.rows = nullptr;
  return out;
}

}  // namespace Utils
