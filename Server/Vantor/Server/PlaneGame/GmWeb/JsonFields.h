#pragma once
// Reads a JSON object into a fixed record the way the operator routes'
// clients have always been answered: keys match field names without regard to
// letter case, unknown keys and nulls are passed over, and a value of the
// wrong type is reported as "<value><field><record>", e.g. "number -5uid" +
// the record's name, where <value> is "string", "bool", "array", "object",
// "number" or, for a field that takes an integer, "number " and the literal.
#include <cstdint>
#include <string>
#include <vector>

namespace GmWeb {

struct JsonField {
  enum Kind { Uint32, Int64, Text };
  JsonField(std::string n, Kind k) : name(std::move(n)), kind(k) {}
  std::string name;
  Kind kind;
  // Set when the body carried a value for the field (the last one wins).
  uint64_t u = 0;
  int64_t i = 0;
  std::string text;
};

struct JsonFieldsResult {
  enum Status { Ok, Malformed, WrongType } status = Ok;
  std::string wrongType;  // the first wrong value, described as above
};

// `firstValueOnly`: only the first JSON value of `body` is read and whatever
// follows it is ignored; otherwise the body must be that one value.
JsonFieldsResult DecodeJsonFields(const std::string& body, const std::string& record, std::vector<JsonField>& fields,
                                  bool firstValueOnly);

}  // namespace GmWeb
