// write_json: writes a JsonValue as compact JSON text, appending to one
// growing buffer. JsonRecordWriter writes records whose members have a
// declared order (the response document, a bridge request) by the same
// rules, without building a sorted object.
//
//   std::string out;
//   JsonRecordWriter(out).member("data", data).member("errors", errors).finish();
//
// Strings escape exactly '"', '\\', \b \t \n \f \r and \u00XX for the other
// control characters; everything else is raw UTF-8. Integers are plain;
// doubles are the shortest digits that read back, fixed notation for decimal
// exponents -5..15 (always with a fraction digit) and exponent notation
// (1e+16, 1.5e-7) otherwise; non-finite doubles are null. Any thread; each
// thread keeps the buffer write_json fills before it appends to `out`.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace zarnic {

void write_json(const JsonValue& value, std::string& out);
[[nodiscard]] std::string write_json(const JsonValue& value);

void write_json_string(std::string_view text, std::string& out);
void write_json_double(double value, std::string& out);

class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(std::string& out) : out_(out) { out_ += '{'; }

  JsonRecordWriter& member(std::string_view key, const JsonValue& value) {
    key_(key);
    write_json(value, out_);
    return *this;
  }
  JsonRecordWriter& member(std::string_view key, std::string_view string_value) {
    key_(key);
    write_json_string(string_value, out_);
    return *this;
  }
  // `json_text` must already be valid compact JSON (a nested record).
  JsonRecordWriter& raw_member(std::string_view key, std::string_view json_text) {
    key_(key);
    out_ += json_text;
    return *this;
  }
  void finish() { out_ += '}'; }

 private:
  void key_(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    write_json_string(key, out_);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace zarnic
