/*
 * Parses CSV text into rows of equal width and turns a table file into records keyed by column
 * name. LoadCsvCfg reads the whole file into memory, passes it to ParseCsv, then takes the names
 * from the last header row and maps every row through them. The mapping relies on ParseCsv having
 * refused uneven rows. A failure at any stage yields nullopt, with the reason passed out through
 * `why`.
 */
#include "Base/Csv.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Base/Log/Log.h"

namespace Base {
namespace {

constexpr size_t kHeaderRows = 4;

// Needs i < t.size(). A CR without an LF after it is ordinary cell text.
bool isLineEnd(const std::string& t, size_t i) {
  return t[i] == '\n' || (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n');
}

// Valid only where isLineEnd holds; anything but LF is taken as the start of CRLF.
size_t lineEndLength(const std::string& t, size_t i) { return t[i] == '\n' ? 1 : 2; }

}  // namespace

std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& t, std::string* why) {
  std::vector<std::vector<std::string>> rows;
  const size_t n = t.size();
  size_t i = 0;
  size_t line = 1;  // of the record being read
  // Names the record being read and the line it starts on, because `line` advances only once a
  // record is complete.
  auto refuse = [&](const std::string& what) -> std::optional<std::vector<std::vector<std::string>>> {
    if (why) *why = "row " + std::to_string(rows.size() + 1) + " (line " + std::to_string(line) + "): " + what;
    return std::nullopt;
  };
  while (i < n) {
    if (isLineEnd(t, i)) {  // a line with nothing on it is no record
      i += lineEndLength(t, i);
      ++line;
      continue;
    }
    const size_t start = i;
    std::vector<std::string> fields;
    bool recordDone = false;
    // A comma always promises another cell, even at the end of the text: "a," comes round once
    // more with i == n and yields "a" and an empty cell.
    while (!recordDone) {
      std::string field;
      if (i < n && t[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return refuse("a quoted cell is never closed");
          if (t[i] == '"') {
            // A doubled quote stands for one quote and does not close the cell: "a""b" in quotes
            // reads as a"b.
            if (i + 1 < n && t[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (t[i] == '\r' && i + 1 < n && t[i + 1] == '\n') {
            // A line break inside a field reads the same whatever the file's line ending.
            field += '\n';
            i += 2;
            continue;
          }
          field += t[i++];
        }
        if (i < n && t[i] != ',' && !isLineEnd(t, i)) return refuse("text after a closing quote");
      } else {
        while (i < n && t[i] != ',' && !isLineEnd(t, i)) {
          // Quoting must start at the cell's first character, so a space before the opening quote
          // is refused too.
          if (t[i] == '"') return refuse("a quote inside an unquoted cell");
          field += t[i++];
        }
      }
      fields.push_back(std::move(field));
      if (i >= n) {
        recordDone = true;
      } else if (t[i] == ',') {
        ++i;
      } else {
        i += lineEndLength(t, i);
        recordDone = true;
      }
    }
    if (!rows.empty() && fields.size() != rows.front().size())
      return refuse(std::to_string(fields.size()) + " cells where the first row has " +
                    std::to_string(rows.front().size()));
    rows.push_back(std::move(fields));
    // Counts line feeds over the raw text, since quoted cells may span lines: a record with one
    // break inside it and a line end after it advances `line` by 2.
    line +=
        static_cast<size_t>(std::count(t.begin() + static_cast<long>(start), t.begin() + static_cast<long>(i), '\n'));
  }
  return rows;
}

std::optional<CsvTable> LoadCsvCfg(const std::string& fileName, std::string* why) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) {
    LOG_ERROR("open csv fail");
    if (why) *why = "cannot open the file";
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    LOG_ERROR("read csv fail");
    if (why) *why = "cannot read the file";
    return std::nullopt;
  }
  auto rows = ParseCsv(text, why);
  if (!rows) {
    LOG_ERROR("read csv fail");
    return std::nullopt;
  }
  if (rows->size() < kHeaderRows) {
    // Without the fourth row there are no column names, so nothing can be mapped.
    LOG_ERROR("csv has fewer than four rows");
    if (why) *why = "fewer than four rows";
    return std::nullopt;
  }

  const std::vector<std::string>& names = (*rows)[kHeaderRows - 1];
  CsvTable table;
  table.FileName = fileName;
  // Key stays empty when every column name is empty.
  for (const std::string& name : names) {
    if (!name.empty()) {
      table.Key = name;
      break;
    }
  }
  table.Records.reserve(rows->size());
  // Header rows are mapped as well, so the data starts at Records[4], and Records[3] maps each
  // name to itself.
  for (const auto& row : *rows) {
    CsvRecord rec;
    // Assignment, not insertion: of two columns with one name the rightmost wins.
    for (size_t c = 0; c < names.size(); ++c) rec.Record[names[c]] = row[c];
    table.Records.push_back(std::move(rec));
  }
  return table;
}

// Plain ASCII arithmetic, independent of the locale: "id" becomes "Id", while an empty string or a
// multibyte first character comes back unchanged.
std::string StrFirstToUpper(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace Base
