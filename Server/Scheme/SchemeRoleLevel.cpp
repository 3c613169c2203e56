/*
 * Reads role-level rows into a map and looks them up there.
 */
#include "Scheme/SchemeRoleLevel.h"

#include "Scheme/SchemeLoad.h"

namespace scheme {
namespace {

const FieldSpec<RoleLevelItem> kFields[] = {
    {"Level", &RoleLevelItem::Level},
    {"Cost", &RoleLevelItem::Cost},
    {"Id", &RoleLevelItem::Id},
    {"Role", &RoleLevelItem::Role},
};

}  // namespace

GetResult RoleLevel::Get(int32_t key) const { return FindKeyed(dataList, key); }

// The key is Id, not Level, so rows with the same Level coexist under different Ids.
std::string RoleLevel::Load() { return LoadKeyed<RoleLevelItem>(Name(), kFields, &RoleLevelItem::Id, dataList); }

}  // namespace scheme
