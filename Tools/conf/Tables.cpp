/*
 * Turns the CSV table files into column lists and constants for the code generator, refusing a
 * file or a name at the first thing that would spoil the generated code. ReadTableHeader and
 * ReadRules both go through readRows, which takes the text from readText and hands back a grid of
 * at least four rows. CheckTableName opens no file and works on the names alone. After a failure
 * the output list may hold the entries read before it, so look at the Problem first.
 */
#include "Tables.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "Base/Csv.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

// Rows 0 to 3 are note, types, note and column names, so data starts at index 4. readRows enforces
// the minimum, which lets the readers use rows[1] and rows[3] directly.
constexpr size_t kHeaderRows = 4;

// Names the table code declares or uses unqualified in namespace scheme, and
// the two identifiers around the tables' own: a table of one of these names
// would clash with them.
const std::set<std::string, std::less<>> kReservedTables = {
    "CellToInt32",
    "CellToReal",
    "CheckDiceRows",
    "Create",
    "Def",
    "DetectIp",
    "FieldSpec",
    "FillRecord",
    "FindKeyed",
    "G",
    "GetResult",
    "GetSchemeById",
    "ID",
    "Load",
    "LoadKeyed",
    "Max",
    "Mgr",
    "Min",
    "ReadRecords",
    "ReadTableFile",
    "Register",
    "Scp",
    "SzList",
    "TablePath",
    "UnmatchedColumns",
    "ip",
    "mgr",
    "int32_t",
    "size_t",
    "std",
};

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Names the compiler and the standard library keep for themselves; they may be
// macros.
bool isReserved(std::string_view s) {
  // An underscore before a lower-case letter passes, as in _id, because the language reserves that
  // form only in the global namespace; _Id and a__b are refused.
  return (s.size() >= 2 && s[0] == '_' && s[1] >= 'A' && s[1] <= 'Z') || s.find("__") != std::string_view::npos;
}

// Reads in binary mode so that line ends reach readRows unchanged; text mode could hide a CRLF on
// some platforms.
Problem readText(const std::string& path, std::string& text) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return path + ": missing";
  if (!fs::is_regular_file(path, ec)) return path + ": not a file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot open: " + std::strerror(errno);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return path + ": cannot read: " + std::strerror(errno);
  return std::nullopt;
}

// The file's rows, read as the server reads them, with what the server would
// read differently from the designer's intent refused up front.
Problem readRows(const std::string& path, std::vector<std::vector<std::string>>& rows) {
  std::string text;
  if (Problem p = readText(path, text)) return p;
  if (text.starts_with("\xEF\xBB\xBF")) {
    return path +
           ": starts with a UTF-8 byte order mark, which would become part of its first cell; save it without one";
  }
  if (text.find("\r\n") != std::string::npos) return path + ": has CRLF line ends; save it with LF line ends";
  auto parsed = Base::ParseCsv(text);
  if (!parsed) {
    return path +
           ": is not valid CSV (a stray or unclosed quote, or a row with another number of cells than the first)";
  }
  if (parsed->size() < kHeaderRows) {
    return path + ": has " + std::to_string(parsed->size()) +
           " rows; a table needs at least four (note, types, note, column names)";
  }
  rows = std::move(*parsed);
  return std::nullopt;
}

std::optional<ColumnType> typeOf(const std::string& text) {
  if (text == "INT") return ColumnType::Int;
  if (text == "FLOAT") return ColumnType::Float;
  if (text == "STRING") return ColumnType::String;
  return std::nullopt;
}

// from_chars takes a minus but no plus, so one leading plus is dropped first: "+7" gives 7. In
// "+-7" the plus stays and the parse fails, where dropping it would have given -7. The whole text
// must be used up, so "12a" and "1.0" fail, and 2147483648 fails as out of range.
std::optional<int32_t> parseInt32(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Compares ASCII ranges itself, so the locale has no influence and bytes above 127 are refused.
// Keywords pass, which is why CheckTableName and ReadTableHeader ask IsKeyword as well.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool IsKeyword(std::string_view s) {
  static const std::set<std::string, std::less<>> kKeywords = {
      "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
      "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
      "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
      "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
      "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
      "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
      "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
      "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
      "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
      "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
      "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
      "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
      "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
      "xor_eq",
  };
  return kKeywords.contains(s);
}

Problem CheckTableName(const std::string& path, const std::string& table, const std::vector<std::string>& tables) {
  const std::string prefix = path + ": table name " + inQuotes(table);
  if (!IsIdentifier(table)) return prefix + " is not a valid C++ identifier";
  if (IsKeyword(table)) return prefix + " is a C++ keyword";
  if (isReserved(table))
    return prefix + " is reserved for the compiler (leading underscore and capital, or two underscores)";
  if (kReservedTables.contains(table)) return prefix + " is a name the table code uses already";
  // The record type of a table is its name plus Item, so tables Hero and HeroItem would both claim
  // HeroItem. The table's own entry in the list never matches, since adding Item makes it longer.
  for (const std::string& other : tables) {
    if (other + "Item" == table) return prefix + " is the name of the record type of the table " + inQuotes(other);
  }
  return std::nullopt;
}

Problem ReadTableHeader(const std::string& path, const std::string& table, TableHeader& out) {
  std::vector<std::vector<std::string>> rows;
  if (Problem p = readRows(path, rows)) return p;
  const std::vector<std::string>& types = rows[1];
  const std::vector<std::string>& names = rows[3];
  const std::string record = table + "Item";
  out.columns.clear();
  for (size_t c = 0; c < names.size(); ++c) {
    // types can be indexed by a position in names because readRows refuses rows of unequal width.
    std::optional<ColumnType> type = typeOf(types[c]);
    if (!type) return "类型异常: " + types[c];
    const std::string& name = names[c];
    const std::string column = "column " + inQuotes(name);
    if (name.empty()) return path + ": column " + std::to_string(c + 1) + " has no name";
    if (!IsIdentifier(name)) return path + ": " + column + " is not a valid C++ identifier";
    if (IsKeyword(name)) return path + ": " + column + " is a C++ keyword";
    // The reserved-name and record-name checks use the field rather than the name, as the field is
    // what the record declares.
    std::string field = Base::StrFirstToUpper(name);
    if (isReserved(field)) {
      return path + ": " + column +
             " is reserved for the compiler (leading underscore and capital, or two underscores)";
    }
    if (field == record) return path + ": " + column + " would give a field named like its record type " + record;
    // Equal names would also give equal fields, so the name is compared first to get the plainer
    // message. The second test is for names such as level and Level, which both fill Level.
    for (const Column& seen : out.columns) {
      if (seen.name == name) return path + ": " + column + " appears twice";
      if (seen.field == field) {
        return path + ": columns " + inQuotes(seen.name) + " and " + inQuotes(name) + " both fill the field " + field;
      }
    }
    out.columns.push_back({name, std::move(field), *type});
  }
  if (out.columns.empty()) return path + ": has no columns";
  if (out.columns.front().type != ColumnType::Int) {
    return path + ": key column " + inQuotes(out.columns.front().name) + " is " + types[0] +
           "; the key column must be INT";
  }
  return std::nullopt;
}

// Finds its two columns by name, so they may stand anywhere and further columns are ignored; with
// a repeated heading the first one counts. A file with the four header rows alone gives an empty
// list and no Problem.
Problem ReadRules(const std::string& path, std::vector<Constant>& out) {
  std::vector<std::vector<std::string>> rows;
  if (Problem p = readRows(path, rows)) return p;
  const std::vector<std::string>& names = rows[3];
  auto nameCol = std::find(names.begin(), names.end(), "name");
  auto idCol = std::find(names.begin(), names.end(), "id");
  if (nameCol == names.end()) return path + ": has no column \"name\"";
  if (idCol == names.end()) return path + ": has no column \"id\"";
  const size_t ni = static_cast<size_t>(nameCol - names.begin());
  const size_t ii = static_cast<size_t>(idCol - names.begin());
  out.clear();
  std::set<std::string> seen;
  for (size_t r = kHeaderRows; r < rows.size(); ++r) {
    const std::string& name = rows[r][ni];
    const std::string& id = rows[r][ii];
    const std::string where = path + ": row " + std::to_string(r + 1) + ": ";
    // The checks apply to the whole constant, so 1st is accepted as G_1st and int as G_int, while
    // _x is refused because G__x has two underscores in a row. The empty name needs its own test,
    // because G_ alone is a valid identifier.
    if (name.empty() || !IsIdentifier("G_" + name) || isReserved("G_" + name)) {
      return where + "name " + inQuotes(name) + " does not make a C++ identifier after G_";
    }
    std::optional<int32_t> value = parseInt32(id);
    if (!value) return where + "id " + inQuotes(id) + " is not a 32-bit integer";
    if (!seen.insert(name).second) return where + "G_" + name + " is defined twice";
    out.push_back({name, *value});
  }
  return std::nullopt;
}

}  // namespace conf
