#pragma once
// The table manager. Its slots, the manager variable `mgr` and Register come
// with the identifiers in SchemeDef.h.
#include <string>

#include "Scheme/SchemeDef.h"

namespace scheme {

// Makes the manager, registers every table and loads them in slot order.
// Returns "" or the first table failure; without its tables the server must
// not run.
std::string Create();
// Loads the tables of slots ID_Min + 1 to ID_Max - 1 in order; stops at the
// first failure and returns it ("" when all loaded).
std::string Load();
// The table in slot `id`; nullptr for slot 0, an identifier out of range, or
// before Create.
Scp* GetSchemeById(ID id);

}  // namespace scheme
