/*
 * Locates table files, parses their cells and words the errors for the loader templates in the
 * header. DetectIp sets the shared ip, which TablePath compares with the configured development
 * address, so detection has to run before a path is built. ReadTableFile builds the path, loads
 * the CSV and logs unmatched columns. The cell readers return nullopt for bad text, which
 * FillRecord turns into a BadCell message.
 */
#include "Scheme/SchemeLoad.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "Base/Config.h"
#include "Base/Log/Log.h"
#include "Base/Settings.h"

namespace scheme {

std::string ip;

std::string DetectIp() {
  try {
    // Finding no address leaves ip empty and is not an error; an exception is, and ip then keeps
    // its earlier value.
    ip = Base::FirstInterfaceAddress().value_or("");
  } catch (const std::exception& e) {
    return std::string("cannot list the network interfaces: ") + e.what();
  }
  Log::Stdout(ip + "\n");
  return "";
}

std::string TablePath(const std::string& name) {
  const Base::Settings& s = Base::settings();
  if (!s.devIp.empty() && ip == s.devIp) return s.devDir + "/Scp/" + name + ".csv";
  return "../Scp/" + name + ".csv";
}

namespace {

// from_chars takes no leading '+'.
std::string_view dropPlus(std::string_view cell) {
  // "+5" becomes "5", while "+-5" and a lone "+" stay whole and fail to parse.
  if (cell.size() > 1 && cell[0] == '+' && cell[1] != '-' && cell[1] != '+') cell.remove_prefix(1);
  return cell;
}

}  // namespace

std::optional<int32_t> ReadInt32Cell(std::string_view cell) {
  if (cell.empty()) return 0;
  cell = dropPlus(cell);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v, 10);
  // Stopping short of the end means trailing text: "12a" is refused here, and 2147483648 is
  // refused through ec.
  if (ec != std::errc() || p != cell.data() + cell.size()) return std::nullopt;
  return v;
}

std::optional<double> ReadRealCell(std::string_view cell) {
  if (cell.empty()) return 0.0;
  cell = dropPlus(cell);
  double v = 0;
  auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  if (ec != std::errc() || p != cell.data() + cell.size()) return std::nullopt;
  return v;
}

int32_t CellToInt32(std::string_view cell) { return ReadInt32Cell(cell).value_or(0); }
double CellToReal(std::string_view cell) { return ReadRealCell(cell).value_or(0); }

std::string BadCell(const std::string& column, const std::string& cell, const char* want) {
  constexpr size_t kShown = 40;  // enough to recognise the cell
  // The loop below moves a cut that falls inside a UTF-8 character back to its start: if bytes 39
  // to 41 form one character, cut goes from 40 to 39.
  size_t cut = std::min(cell.size(), kShown);
  while (cut > 0 && cut < cell.size() && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) --cut;
  std::string shown = cut < cell.size() ? cell.substr(0, cut) + "..." : cell;
  return "column " + column + ": \"" + shown + "\" is not " + want;
}

std::vector<std::string> UnmatchedColumns(const Base::CsvTable& table, std::span<const std::string_view> fields) {
  std::vector<std::string> out;
  // Names are taken from the fourth record, the last before the data rows.
  if (table.Records.size() < 4) return out;
  for (const auto& [column, cell] : table.Records[3].Record) {
    (void)cell;
    if (column.empty()) continue;
    const std::string name = Base::StrFirstToUpper(column);
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) out.push_back(column);
  }
  return out;
}

std::optional<Base::CsvTable> ReadTableFile(const std::string& name, std::span<const std::string_view> fields,
                                            std::string& err) {
  const std::string path = TablePath(name);
  std::string why;
  auto table = Base::LoadCsvCfg(path, &why);
  if (!table) {
    err = "table " + name + ": cannot load " + path + (why.empty() ? "" : ": " + why);
    return std::nullopt;
  }
  // A column the record lacks is most likely a table edited after its loader
  // was generated: worth a warning, not worth refusing the table.
  auto unmatched = UnmatchedColumns(*table, fields);
  if (!unmatched.empty()) {
    std::string list;
    for (const auto& c : unmatched) list += (list.empty() ? "" : " ") + c;
    LOG_WARN("table %s: columns without a field are ignored: %s", name, list);
  }
  return table;
}

}  // namespace scheme
