#pragma once
// The table manager: one slot per table identifier.
#include <array>
#include <memory>
#include <string>

#include "Scheme/SchemeDef.h"

namespace scheme {

struct Mgr {
  std::array<std::unique_ptr<Scp>, ID_Max> schemeList;
};

// The one manager, made by Create. Built before the server serves anything
// and not replaced afterwards, so readers need no lock.
extern std::unique_ptr<Mgr> mgr;

// Makes the manager, registers every table and loads them in slot order.
// Returns "" or the first table failure; without its tables the server must
// not run.
std::string Create();
// Puts a new empty table into each slot 1 to 5.
void Register();
// Loads the tables of slots 1 to 5 in order; stops at the first failure and
// returns it ("" when all loaded).
std::string Load();
// The table in slot `id`; nullptr for slot 0, an identifier out of range, or
// before Create.
Scp* GetSchemeById(ID id);

}  // namespace scheme
