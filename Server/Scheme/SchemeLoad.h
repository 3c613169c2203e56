#pragma once
// What the table loaders share: where a table file lives, how a cell becomes
// a field value, and how a CSV row fills a record.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Base/Csv.h"
#include "Scheme/SchemeScp.h"

namespace scheme {

// The host address found by DetectIp (empty until then, or when the host has
// no non-loopback IPv4 address). Written once at start-up, before any reader.
extern std::string ip;

// Finds the host address, keeps it in `ip` and prints it. Returns "" or the
// reason the interfaces could not be listed.
std::string DetectIp();

// "../Scp/<name>.csv", or "<devDir>/Scp/<name>.csv" on the development machine.
std::string TablePath(const std::string& name);

// A decimal integer with optional sign within the 32-bit range; an empty
// cell is 0; anything else is no number.
std::optional<int32_t> ReadInt32Cell(std::string_view cell);
// A decimal real; an empty cell is 0; anything else is no number.
std::optional<double> ReadRealCell(std::string_view cell);
// The same, with 0 for what is no number.
int32_t CellToInt32(std::string_view cell);
double CellToReal(std::string_view cell);

// Why `cell` of `column` cannot fill its field, for the load error.
std::string BadCell(const std::string& column, const std::string& cell, const char* want);

// Binds a column name to a record field.
template <class R>
struct FieldSpec {
  std::string_view name;
  std::variant<int32_t R::*, double R::*, std::string R::*> member;
};

// Sets the fields of `rec` named by the row's columns (first letter
// upper-cased); columns that name no field are skipped. Returns "" or why a
// cell cannot fill its numeric field: a table with such a cell is refused
// rather than read as 0.
template <class R>
std::string FillRecord(R& rec, const Base::CsvRecord& row, std::span<const FieldSpec<R>> fields) {
  for (const auto& [column, cell] : row.Record) {
    const std::string name = Base::StrFirstToUpper(column);
    for (const FieldSpec<R>& f : fields) {
      if (f.name != name) continue;
      if (auto* i = std::get_if<int32_t R::*>(&f.member)) {
        auto v = ReadInt32Cell(cell);
        if (!v) return BadCell(column, cell, "a whole number");
        rec.** i = *v;
      } else if (auto* d = std::get_if<double R::*>(&f.member)) {
        auto v = ReadRealCell(cell);
        if (!v) return BadCell(column, cell, "a number");
        rec.** d = *v;
      } else {
        rec.*std::get<std::string R::*>(f.member) = cell;
      }
      break;
    }
  }
  return "";
}

// The non-empty column names of `table` that name none of `fields`.
std::vector<std::string> UnmatchedColumns(const Base::CsvTable& table, std::span<const std::string_view> fields);

// Reads the table file of `name` and converts every data row (from the fifth
// record on) into a record, in file order. Returns "" or the failure.
template <class R>
std::string ReadRecords(const std::string& name, std::span<const FieldSpec<R>> fields, std::vector<R>& out);

// Reads a keyed table into a fresh map, a later row replacing an earlier one
// with the same key; `out` changes only when the file gave a table.
template <class R>
std::string LoadKeyed(const std::string& name, std::span<const FieldSpec<R>> fields, int32_t R::*key,
                      std::map<int32_t, R>& out) {
  std::vector<R> rows;
  if (std::string err = ReadRecords(name, fields, rows); !err.empty()) return err;
  std::map<int32_t, R> fresh;
  for (R& r : rows) fresh.insert_or_assign(r.*key, std::move(r));
  out = std::move(fresh);
  return "";
}

// Get of a keyed table.
template <class R>
GetResult FindKeyed(const std::map<int32_t, R>& data, int32_t key) {
  auto it = data.find(key);
  if (it == data.end()) return {{}, "not find"};
  return {static_cast<const R*>(&it->second), ""};
}

// Implementation detail of ReadRecords: the file read and the warning about
// unmatched columns, independent of the record type.
std::optional<Base::CsvTable> ReadTableFile(const std::string& name, std::span<const std::string_view> fields,
                                            std::string& err);

template <class R>
std::string ReadRecords(const std::string& name, std::span<const FieldSpec<R>> fields, std::vector<R>& out) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  std::string err;
  auto table = ReadTableFile(name, names, err);
  if (!table) return err;
  std::vector<R> rows;
  for (size_t i = 4; i < table->Records.size(); ++i) {
    R rec{};
    if (std::string bad = FillRecord(rec, table->Records[i], fields); !bad.empty())
      return "table " + name + ": " + table->FileName + " row " + std::to_string(i + 1) + " " + bad;
    rows.push_back(std::move(rec));
  }
  out = std::move(rows);
  return "";
}

}  // namespace scheme
