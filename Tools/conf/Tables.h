#pragma once
// Reading the files the generator works from. Every check here stands for a
// way a table could make the generated code fail to compile; a file that
// fails one gives a single line naming the file and the problem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conf {

enum class ColumnType { Int, Float, String };

struct Column {
  std::string name;   // as written in the column-name row
  std::string field;  // the record field the column fills
  ColumnType type;
};

// A table's columns in file order; the first is the key.
struct TableHeader {
  std::vector<Column> columns;
};

// One constant of Rule.csv: G_<name> = value.
struct Constant {
  std::string name;
  int32_t value;
};

// Why the run stops: the line to print. Empty when all is well.
using Problem = std::optional<std::string>;

bool IsIdentifier(std::string_view s);
bool IsKeyword(std::string_view s);

// Checks the name of a table file against every table name in the run
// (`tables`, which holds it too).
Problem CheckTableName(const std::string& path, const std::string& table, const std::vector<std::string>& tables);

// Reads the header rows of the table `table` at `path`: the column types of
// row 2 (INT, FLOAT or STRING) and the column names of row 4, the first of
// them the key, which must be INT.
Problem ReadTableHeader(const std::string& path, const std::string& table, TableHeader& out);

// Reads the constants of Rule.csv at `path`, in file order.
Problem ReadRules(const std::string& path, std::vector<Constant>& out);

}  // namespace conf
