#pragma once
// The table code generator: runs the export script, then writes the server's
// table identifiers and the loaders of tables that have none.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Tables.h"

namespace conf {

// Paths relative to the tool's folder, Tools/conf, from which it is started.
inline constexpr char kScriptDir[] = "../../../Tool/Bin";
inline constexpr char kTableDir[] = "../../Bin/Scp";
inline constexpr char kSchemeDir[] = "../../Server/Scheme";
// The table of named constants; it holds no table of its own.
inline constexpr char kRuleTable[] = "Rule";

// The whole run. Every message goes to `out`; the run stops at the first
// failure, having printed it.
void Run(std::ostream& out);

// From the tool's folder after the export: the identifier file and the
// missing loaders. Returns whether everything was written.
bool Generate(std::ostream& out);

// The table names of the table folder, in the order of their file names.
Problem ListTables(const std::string& dir, std::vector<std::string>& out);

// For each table name that the files of the table source folder stand for
// ("SchemeItem.cpp" stands for Item): whether one of them holds anything. An
// empty one is what a stopped run leaves, and is no loader.
Problem ListLoaders(const std::string& dir, std::map<std::string, bool>& out);

// The identifier file: identifiers in table order, the constants, the manager
// and Register.
std::string ComposeDef(const std::vector<std::string>& tables, const std::vector<Constant>& constants);
// The loader of `table`: its header and its source.
std::string ComposeLoaderHeader(const std::string& table, const TableHeader& header);
std::string ComposeLoaderSource(const std::string& table, const TableHeader& header);

// Writes `text` to `path`, replacing what was there; prints the failure.
bool WriteS(const std::string& path, const std::string& text, std::ostream& out);

}  // namespace conf
