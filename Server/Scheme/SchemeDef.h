#pragma once
// Written by Tools/conf from the tables in Bin/Scp, and written again on every
// run: change the tables and run conf instead of editing this file.
#include <array>
#include <cstdint>
#include <memory>

#include "Scheme/SchemeItem.h"
#include "Scheme/SchemeLevel.h"
#include "Scheme/SchemeRole.h"
#include "Scheme/SchemeRoleLevel.h"
#include "Scheme/SchemeSz.h"

namespace scheme {

using G = int32_t;

// One identifier per table, "ID_" + table name; the value is the table's slot
// in the manager.
enum ID : int32_t {
  ID_Min = 0,  // slot 0 stays empty
  ID_Item = 1,
  ID_Level = 2,
  ID_Role = 3,
  ID_RoleLevel = 4,
  ID_Sz = 5,
  ID_Max = 6,  // number of slots
};

struct Mgr {
  std::array<std::unique_ptr<Scp>, ID_Max> schemeList;
};

// The one manager, made by Create. Built before the server serves anything
// and not replaced afterwards, so readers need no lock.
extern std::unique_ptr<Mgr> mgr;

// Puts a new empty table into the slot of each identifier.
inline void Register() {
  if (!mgr) mgr = std::make_unique<Mgr>();
  mgr->schemeList[ID_Item] = std::make_unique<Item>();
  mgr->schemeList[ID_Level] = std::make_unique<Level>();
  mgr->schemeList[ID_Role] = std::make_unique<Role>();
  mgr->schemeList[ID_RoleLevel] = std::make_unique<RoleLevel>();
  mgr->schemeList[ID_Sz] = std::make_unique<Sz>();
}

}  // namespace scheme
