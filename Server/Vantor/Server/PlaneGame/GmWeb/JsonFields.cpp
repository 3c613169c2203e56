#include "GmWeb/JsonFields.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace GmWeb {
namespace {

using json = nlohmann::json;

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Walks the events of one JSON value; only the members of the top-level
// object are looked at, nested values are passed over whole.
class Reader final : public nlohmann::json_sax<json> {
 public:
  Reader(const std::string& record, std::vector<JsonField>& fields) : record_(record), fields_(fields) {}

  JsonFieldsResult result;

  bool null() override {
    consumed();
    return true;
  }
  bool boolean(bool) override {
    mismatch("bool");
    return true;
  }
  bool number_integer(number_integer_t v) override {
    // Only negative literals arrive here; "-0" is the one that reads as 0.
    const std::string literal = v == 0 ? "-0" : std::to_string(v);
    if (JsonField* f = target()) {
      if (f->kind == JsonField::Int64) {
        f->i = v;
        return consumed();
      }
      if (f->kind == JsonField::Uint32) return mismatch("number " + literal);
    }
    mismatch("number");
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (JsonField* f = target()) {
      if (f->kind == JsonField::Uint32 && v <= UINT32_MAX) {
        f->u = v;
        return consumed();
      }
      if (f->kind == JsonField::Int64 && v <= static_cast<uint64_t>(INT64_MAX)) {
        f->i = static_cast<int64_t>(v);
        return consumed();
      }
      if (f->kind != JsonField::Text) return mismatch("number " + std::to_string(v));
    }
    mismatch("number");
    return true;
  }
  bool number_float(number_float_t, const string_t& literal) override {
    if (JsonField* f = target(); f && f->kind != JsonField::Text) return mismatch("number " + literal);
    mismatch("number");
    return true;
  }
  bool string(string_t& s) override {
    if (JsonField* f = target(); f && f->kind == JsonField::Text) {
      f->text = s;
      return consumed();
    }
    mismatch("string");
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ != 0) mismatch("object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    for (auto& f : fields_)
      if (sameLetters(f.name, k)) field_ = &f;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    mismatch("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The field that the value now being read belongs to, if any.
  JsonField* target() const { return depth_ == 1 ? field_ : nullptr; }

  bool consumed() {
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  // A value where the record or the field takes another type. Only the
  // first one is reported; the body is still read to its end so that a
  // malformed body is reported as such.
  bool mismatch(const std::string& what) {
    const bool atTop = depth_ == 0;
    JsonField* f = target();
    consumed();
    if (!atTop && !f) return true;  // a member nobody reads, or inside one
    if (result.status == JsonFieldsResult::Ok) {
      result.status = JsonFieldsResult::WrongType;
      result.wrongType = atTop ? what : what + f->name + record_;
    }
    return true;
  }

  const std::string& record_;
  std::vector<JsonField>& fields_;
  int depth_ = 0;
  JsonField* field_ = nullptr;
};

}  // namespace

JsonFieldsResult DecodeJsonFields(const std::string& body, const std::string& record, std::vector<JsonField>& fields,
                                  bool firstValueOnly) {
  Reader reader(record, fields);
  bool wellFormed = false;
  try {
    wellFormed = json::sax_parse(body, &reader, json::input_format_t::json, !firstValueOnly);
  } catch (const std::exception&) {
    wellFormed = false;
  }
  if (!wellFormed) return {JsonFieldsResult::Malformed, ""};
  return reader.result;
}

}  // namespace GmWeb
