/*
 * Owns the one table manager and drives start-up: Create replaces it, has Register fill its slots,
 * then loads them. A failed load leaves the later slots unread.
 */
#include "Scheme/SchemeMgr.h"

#include "Base/Log/Log.h"

namespace scheme {

std::unique_ptr<Mgr> mgr;

namespace {

std::string describe(const Mgr* m) {
  if (!m) return "<nil>";
  std::string out = "{[";
  for (size_t i = 0; i < m->schemeList.size(); ++i) {
    if (i) out += ' ';
    out += m->schemeList[i] ? m->schemeList[i]->Name() : "<nil>";
  }
  return out + "]}";
}

}  // namespace

std::string Create() {
  mgr = std::make_unique<Mgr>();
  Register();
  return Load();
}

std::string Load() {
  if (!mgr) return "tables are not registered";
  // Slot order matters, because the item table's Load finds the address that the later tables'
  // paths depend on.
  for (int32_t id = ID_Min + 1; id < ID_Max; ++id) {
    Scp* table = mgr->schemeList[id].get();
    if (!table) return "no table in slot " + std::to_string(id);
    if (std::string err = table->Load(); !err.empty()) return err;
  }
  return "";
}

Scp* GetSchemeById(ID id) {
  LOG_INFO("id %d mgr %s", static_cast<int32_t>(id), describe(mgr.get()));
  if (!mgr || id < ID_Min || id >= ID_Max) return nullptr;
  return mgr->schemeList[id].get();
}

}  // namespace scheme
