#include "Scheme/SchemeMgr.h"

#include "Base/Log/Log.h"
#include "Scheme/SchemeItem.h"
#include "Scheme/SchemeLevel.h"
#include "Scheme/SchemeRole.h"
#include "Scheme/SchemeRoleLevel.h"
#include "Scheme/SchemeSz.h"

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

void Register() {
  if (!mgr) mgr = std::make_unique<Mgr>();
  mgr->schemeList[ID_Item] = std::make_unique<Item>();
  mgr->schemeList[ID_Level] = std::make_unique<Level>();
  mgr->schemeList[ID_Role] = std::make_unique<Role>();
  mgr->schemeList[ID_RoleLevel] = std::make_unique<RoleLevel>();
  mgr->schemeList[ID_Sz] = std::make_unique<Sz>();
}

std::string Load() {
  if (!mgr) return "tables are not registered";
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
