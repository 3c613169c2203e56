#pragma once
// Reader of the configuration-table CSV files.
//
// Every table file starts with four header rows (free text, column types, free
// text, column names); the data follows from the fifth row. The reader returns
// all rows, header rows included, each as a map from column name to cell text.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Base {

struct CsvRecord {
  std::map<std::string, std::string> Record;  // column name -> cell text
};

struct CsvTable {
  std::string FileName;            // the path as passed to LoadCsvCfg
  std::vector<CsvRecord> Records;  // every row in file order, the four header rows included
  std::string Key;                 // first non-empty column name of the fourth row
};

// Reads a table file. Quoted fields may hold commas, line breaks and doubled
// quotes; lines end with LF or CRLF; lines with no characters at all are
// skipped; every row must have as many fields as the first. Returns nullopt,
// after one error line in the log, when the file cannot be opened ("open csv
// fail"), breaks the CSV rules ("read csv fail") or has fewer than four rows.
// Holds no state: safe to call from any thread.
// `why`, when given, receives the reason, naming the row where there is one.
std::optional<CsvTable> LoadCsvCfg(const std::string& fileName, std::string* why = nullptr);

// Parses CSV text into rows of fields; nullopt when the text breaks the rules
// above (bare or stray quote, unterminated quoted field, uneven field count),
// with the row and line in `why` when given.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& text, std::string* why = nullptr);

// Upper-cases the first character when it is a lower-case ASCII letter; a
// column name maps to the record field of the resulting name.
std::string StrFirstToUpper(std::string s);

}  // namespace Base
