/*
 * Reads the role table into a map keyed by Id and answers lookups with pointers into that map.
 */
#include "Scheme/SchemeRole.h"

#include "Scheme/SchemeLoad.h"

namespace scheme {
namespace {

const FieldSpec<RoleItem> kFields[] = {
    {"Id", &RoleItem::Id},
};

}  // namespace

GetResult Role::Get(int32_t key) const { return FindKeyed(dataList, key); }

std::string Role::Load() { return LoadKeyed<RoleItem>(Name(), kFields, &RoleItem::Id, dataList); }

}  // namespace scheme
