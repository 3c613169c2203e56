/*
 * Turns a folder of CSV tables into the C++ sources that load them. Run first starts a Python
 * script in its own folder, then Generate lists the tables and the loaders already present, writes
 * a loader header and source for each table without one, and last rewrites the shared identifier
 * header. The Compose functions only build text; writing goes through WriteS. The sorted table
 * list decides the identifier numbers, and the map of existing loaders decides which tables are
 * skipped. The first failure is printed to the given stream and ends the run.
 */
#include "Generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ExecCmd.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

constexpr char kDefFile[] = "SchemeDef.h";
constexpr size_t kColumnLimit = 120;

// A table Item gets SchemeItem.cpp and SchemeItem.h; loaderName has to undo exactly this naming,
// or an existing loader would not be found and would be written over.
std::string loaderFile(const std::string& table) { return "Scheme" + table + ".cpp"; }
std::string loaderHeaderFile(const std::string& table) { return "Scheme" + table + ".h"; }
std::string tablePath(const std::string& table) { return std::string(kTableDir) + "/" + table + ".csv"; }
std::string schemePath(const std::string& file) { return std::string(kSchemeDir) + "/" + file; }

// The table that a file of the table source folder stands for.
std::string loaderName(std::string name) {
  // SchemeItem.h and SchemeItem.cpp both become Item, so the two files of a loader share one entry
  // in the map that ListLoaders fills.
  if (name.size() > 5 && name.starts_with("Scheme")) name.erase(0, 6);
  for (const char* ext : {".h", ".hpp", ".cpp", ".cc", ".cxx"}) {
    if (name.ends_with(ext)) {
      name.erase(name.size() - std::strlen(ext));
      break;
    }
  }
  return name;
}

// A table with no entry and a table whose files are all empty both count as having no loader.
bool hasLoader(const std::map<std::string, bool>& loaders, const std::string& table) {
  auto it = loaders.find(table);
  return it != loaders.end() && it->second;
}

const char* cppType(ColumnType t) {
  switch (t) {
    case ColumnType::Int:
      return "int32_t";
    case ColumnType::Float:
      return "double";
    case ColumnType::String:
      return "std::string";
  }
  // Reached only by a value outside the cases above; a new column type needs its own case, or its
  // generated field would have no type.
  return "";
}

// Everything the identifier file needs, checked before any file is written:
// a run that stops here leaves the source folder as it was.
Problem prepareDef(const std::vector<std::string>& tables, const std::map<std::string, bool>& loaders,
                   std::string& def) {
  std::vector<Constant> constants;
  if (Problem p = ReadRules(tablePath(kRuleTable), constants)) return p;
  for (const std::string& t : tables) {
    if (Problem p = CheckTableName(tablePath(t), t, tables)) return p;
    if (!hasLoader(loaders, t)) continue;
    // Register includes the header of every table's loader.
    const std::string header = schemePath(loaderHeaderFile(t));
    std::error_code ec;
    // A failed file_size returns a huge value rather than zero, so the error code has to be tested
    // after it as well.
    if (!fs::is_regular_file(header, ec) || fs::file_size(header, ec) == 0 || ec) {
      return header + ": missing or empty; the loader of the table " + t + " needs it";
    }
  }
  // Composed only after every table has passed, so def stays untouched when a check fails.
  def = ComposeDef(tables, constants);
  return std::nullopt;
}

// Writes the loaders of the tables that have none. A table that stops the run
// leaves its loader source empty, which compiles to nothing and is replaced by
// the next run.
bool generatorScp(const std::vector<std::string>& tables, const std::map<std::string, bool>& loaders,
                  std::ostream& out) {
  for (const std::string& t : tables) {
    const std::string file = loaderFile(t);
    if (hasLoader(loaders, t)) {
      out << file << "已经存在, 忽略" << std::endl;
      continue;
    }
    out << "开始生成" << file << std::endl;
    // Emptied before the header rows are read, so that a bad table stops the run with an empty
    // source in place. Loaders written for earlier tables in the list stay, and the next run skips
    // them.
    if (!WriteS(schemePath(file), "", out)) return false;
    TableHeader header;
    if (Problem p = ReadTableHeader(tablePath(t), t, header)) {
      out << *p << std::endl;
      return false;
    }
    if (!WriteS(schemePath(loaderHeaderFile(t)), ComposeLoaderHeader(t, header), out)) return false;
    if (!WriteS(schemePath(file), ComposeLoaderSource(t, header), out)) return false;
  }
  return true;
}

}  // namespace

// Fills out with the table names in sorted order, without the .csv ending and without the rule
// table. On failure out keeps its old content.
Problem ListTables(const std::string& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return dir + ": cannot list the table folder: " + ec.message();
  std::vector<std::string> files;
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop just
  // stops; the check after it tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    if (name.size() > 4 && name.ends_with(".csv") && it->is_regular_file(typeEc)) files.push_back(name);
  }
  if (ec) return dir + ": cannot list the table folder: " + ec.message();
  // Directory order is unspecified, and ComposeDef numbers the tables by position, so sorting
  // keeps the identifiers the same from run to run while the set of tables is unchanged.
  std::sort(files.begin(), files.end());
  out.clear();
  for (const std::string& f : files) {
    std::string table = f.substr(0, f.size() - 4);
    // The rule table gets no identifier and no loader; prepareDef reads its constants separately.
    if (table != kRuleTable) out.push_back(std::move(table));
  }
  return std::nullopt;
}

// Maps each name found in the folder to whether at least one of its files holds something. Unlike
// ListTables it clears out before reading, so a listing that fails midway leaves a partial map
// that must not be used.
Problem ListLoaders(const std::string& dir, std::map<std::string, bool>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return dir + ": cannot list the table source folder: " + ec.message();
  out.clear();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sizeEc;
    // An entry that is not a regular file, or whose size cannot be read, counts as holding
    // something, so in doubt a loader is kept rather than overwritten.
    const bool holdsSomething = !it->is_regular_file(sizeEc) || it->file_size(sizeEc) > 0;
    bool& any = out[loaderName(it->path().filename().string())];
    any = any || holdsSomething;
  }
  if (ec) return dir + ": cannot list the table source folder: " + ec.message();
  return std::nullopt;
}

// Builds the whole identifier header as text. Tables Item and Shop give ID_Item = 1, ID_Shop = 2
// and ID_Max = 3, so the slot array has three places with the first one empty. A table that sorts
// before others shifts their numbers, which means code using the identifiers must be rebuilt after
// the header changes.
std::string ComposeDef(const std::vector<std::string>& tables, const std::vector<Constant>& constants) {
  std::string s =
      "#pragma once\n"
      "// Written by Tools/conf from the tables in Bin/Scp, and written again on every\n"
      "// run: change the tables and run conf instead of editing this file.\n"
      "#include <array>\n"
      "#include <cstdint>\n"
      "#include <memory>\n"
      "\n";
  for (const std::string& t : tables) s += "#include \"Scheme/" + loaderHeaderFile(t) + "\"\n";
  if (!tables.empty()) s += "\n";
  s += "namespace scheme {\n"
       "\n"
       "using G = int32_t;\n"
       "\n"
       "// One identifier per table, \"ID_\" + table name; the value is the table's slot\n"
       "// in the manager.\n"
       "enum ID : int32_t {\n"
       "  ID_Min = 0,  // slot 0 stays empty\n";
  int32_t id = 0;
  for (const std::string& t : tables) s += "  ID_" + t + " = " + std::to_string(++id) + ",\n";
  s += "  ID_Max = " + std::to_string(id + 1) + ",  // number of slots\n};\n\n";
  if (!constants.empty()) {
    s += "// The constants of Rule.csv.\n";
    for (const Constant& c : constants) s += "constexpr G G_" + c.name + " = " + std::to_string(c.value) + ";\n";
    s += "\n";
  }
  s += "struct Mgr {\n"
       "  std::array<std::unique_ptr<Scp>, ID_Max> schemeList;\n"
       "};\n"
       "\n"
       "// The one manager, made by Create. Built before the server serves anything\n"
       "// and not replaced afterwards, so readers need no lock.\n"
       "extern std::unique_ptr<Mgr> mgr;\n"
       "\n"
       "// Puts a new empty table into the slot of each identifier.\n"
       "inline void Register() {\n"
       "  if (!mgr) mgr = std::make_unique<Mgr>();\n";
  for (const std::string& t : tables) s += "  mgr->schemeList[ID_" + t + "] = std::make_unique<" + t + ">();\n";
  s += "}\n"
       "\n"
       "}  // namespace scheme\n";
  return s;
}

// Needs at least one column, because the first one is taken as the key.
std::string ComposeLoaderHeader(const std::string& table, const TableHeader& header) {
  const std::string record = table + "Item";
  const Column& key = header.columns.front();
  std::string s =
      "#pragma once\n"
      "// Written once by Tools/conf from the header rows of " +
      table +
      ".csv; conf leaves it\n"
      "// alone from then on, so it may be edited by hand.\n"
      "#include <cstdint>\n"
      "#include <map>\n"
      "#include <string>\n"
      "\n"
      "#include \"Scheme/SchemeScp.h\"\n"
      "\n"
      "namespace scheme {\n"
      "\n"
      "struct " +
      record + " {\n";
  for (const Column& c : header.columns) {
    // Numbers get an explicit zero, since a plain member would otherwise start uninitialized; a
    // string already starts empty.
    s += std::string("  ") + cppType(c.type) + " " + c.field + (c.type == ColumnType::String ? ";\n" : " = 0;\n");
  }
  s += "};\n\n// " + table + ".csv, keyed by " + key.field + ".\n";
  s += "class " + table + " final : public Scp {\n";
  s += " public:\n"
       "  GetResult Get(int32_t key) const override;\n"
       "  std::string Load() override;\n"
       "  const char* Name() const override { return \"" +
       table +
       "\"; }\n"
       "\n"
       "  const std::map<int32_t, " +
       record +
       ">& DataList() const { return dataList; }\n"
       "\n"
       " private:\n"
       "  std::map<int32_t, " +
       record +
       "> dataList;\n"
       "};\n"
       "\n"
       "}  // namespace scheme\n";
  return s;
}

// The field list pairs each column name with a member of the record, so it must use the same
// record and field names as ComposeLoaderHeader.
std::string ComposeLoaderSource(const std::string& table, const TableHeader& header) {
  const std::string record = table + "Item";
  std::string s = "#include \"Scheme/" + loaderHeaderFile(table) +
                  "\"\n"
                  "\n"
                  "#include \"Scheme/SchemeLoad.h\"\n"
                  "\n"
                  "namespace scheme {\n"
                  "namespace {\n"
                  "\n"
                  "const FieldSpec<" +
                  record + "> kFields[] = {\n";
  for (const Column& c : header.columns) s += "    {\"" + c.field + "\", &" + record + "::" + c.field + "},\n";
  s += "};\n\n}  // namespace\n\n";
  s += "GetResult " + table + "::Get(int32_t key) const { return FindKeyed(dataList, key); }\n\n";
  // Laid out as the project's formatter lays it out, so formatting a new loader changes nothing.
  const std::string call =
      "LoadKeyed<" + record + ">(Name(), kFields, &" + record + "::" + header.columns.front().field + ", dataList);";
  // The line is 84 characters plus three times the table name plus the key name. With a two-letter
  // key, an 11-letter table gives 119 and stays on one line, while a 12-letter one gives 122 and
  // is broken.
  const std::string oneLine = "std::string " + table + "::Load() { return " + call + " }";
  s += oneLine.size() <= kColumnLimit ? oneLine + "\n\n"
                                      : "std::string " + table + "::Load() {\n  return " + call + "\n}\n\n";
  s += "}  // namespace scheme\n";
  return s;
}

// Replaces the file's content in place, so a failure partway can leave it cut short. Empty text
// skips the loop and leaves an empty file, which generatorScp relies on.
bool WriteS(const std::string& path, const std::string& text, std::ostream& out) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    out << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out << path << ": " << std::strerror(errno) << std::endl;
      close(fd);
      return false;
    }
    // A write may take only part of the text; the next round goes on from here.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) {
    out << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  return true;
}

bool Generate(std::ostream& out) {
  std::vector<std::string> tables;
  std::map<std::string, bool> loaders;
  Problem p = ListTables(kTableDir, tables);
  if (!p) p = ListLoaders(kSchemeDir, loaders);
  if (p) {
    out << *p << std::endl;
    return false;
  }
  out << "开始生成" << kDefFile << std::endl;
  std::string def;
  // The identifier text is ready before any loader is written, so a bad rule table or table name
  // stops the run with no file changed.
  if (Problem problem = prepareDef(tables, loaders, def)) {
    out << *problem << std::endl;
    return false;
  }
  // The identifier file goes last: it names a loader only once that exists.
  if (!generatorScp(tables, loaders, out)) return false;
  if (!WriteS(schemePath(kDefFile), def, out)) return false;
  out << "生成代码完成" << std::endl;
  return true;
}

void Run(std::ostream& out) {
  out << "开始导出配置" << std::endl;
  std::error_code ec;
  // Remembered before the first chdir, as the working directory belongs to the whole process and
  // the script needs a different one.
  const fs::path toolDir = fs::current_path(ec);
  if (ec) {
    out << ec.message() << std::endl;
    return;
  }
  if (chdir(kScriptDir) != 0) {
    out << "chdir " << kScriptDir << ": " << std::strerror(errno) << std::endl;
    return;
  }
  // Stops only when the script cannot be started; a script that runs and exits with an error does
  // not keep the generation from going on.
  if (!ExecCmd("python3", {"ConfigSplit.py"}, out)) return;
  // Back by the path it started from: the checkout's own folder name is not fixed.
  if (chdir(toolDir.c_str()) != 0) {
    out << "chdir " << toolDir.string() << ": " << std::strerror(errno) << std::endl;
    return;
  }
  out << "开始生成代码" << std::endl;
  Generate(out);
}

}  // namespace conf
