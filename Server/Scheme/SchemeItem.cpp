/*
 * Loads the item table into a map by Id, after finding the host address that table paths depend
 * on.
 */
#include "Scheme/SchemeItem.h"

#include "Base/Log/Log.h"
#include "Scheme/SchemeLoad.h"

namespace scheme {
namespace {

const FieldSpec<ItemItem> kFields[] = {
    {"Id", &ItemItem::Id},     {"Quality", &ItemItem::Quality}, {"Price", &ItemItem::Price},
    {"Type", &ItemItem::Type}, {"Value", &ItemItem::Value},
};

}  // namespace

GetResult Item::Get(int32_t key) const { return FindKeyed(dataList, key); }

std::string Item::Load() {
  // Must precede LoadKeyed, whose path lookup compares ip with the development address.
  if (std::string err = DetectIp(); !err.empty()) return err;
  Log::Stdout("exPath " + ip + "\n");
  return LoadKeyed<ItemItem>(Name(), kFields, &ItemItem::Id, dataList);
}

}  // namespace scheme
