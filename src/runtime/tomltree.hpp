// The TOML value tree of this system: text, integer, float, boolean, date-time, array and table,
// a table holding its keys in ascending byte order. Manifests, registry records and profiles are
// read from and written to this tree; the TOML library is seen only by parse(). Values parsed from
// text remember where they and their keys stood, so readers can visit a table in document order
// and point at the offending line; positions never take part in comparisons. Values are plain data:
// copy them freely, share them read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace zor::tomltree {

// 1-based line and column in the source text; line 0 means "built in memory".
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Date {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  bool operator==(const Date&) const = default;
};

struct Time {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;
  bool operator==(const Time&) const = default;
};

// One of TOML's four date-time kinds: offset date-time (date, time, offset), local date-time (date,
// time), local date (date) and local time (time).
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int16_t> offset_minutes;
  // RFC 3339 text: "1979-05-27T07:32:00Z", "1979-05-27T00:32:00.5-07:00", "1979-05-27", "07:32:00".
  std::string text() const;
  bool operator==(const DateTime&) const = default;
};

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() : data_(Table{}) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(bool b) : data_(b) {}
  Value(DateTime d) : data_(std::move(d)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Table t) : data_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_table() const { return kind() == Kind::Table; }

  // Callers check the kind first; asking for another kind is a programming error.
  const std::string& as_string() const { return std::get<std::string>(data_); }
  int64_t as_integer() const { return std::get<int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // Where the value starts, and where the key that holds it was written (table entries only).
  Pos pos;
  Pos key_pos;

  // Structural equality; floats compare as numbers (NaN unequal to itself), positions are ignored.
  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::string, int64_t, double, bool, DateTime, Array, Table> data_;
};

// The TOML type name of a kind: "string", "integer", "float", "boolean", "datetime", "array",
// "table".
std::string_view kind_name(Kind k);

// A table's entries in the order its keys were written in the source; entries built in memory
// (no position) keep byte order after the positioned ones.
std::vector<const Table::value_type*> document_order(const Table& t);

// Why a text is not a TOML document, and where.
struct ParseError {
  std::string text;
  Pos pos;
  // The text with its place: "TOML parse error at line L, column C", the line itself, a marker.
  std::string message(std::string_view source) const;
};

// Key paths, headers and open brackets deeper than this are refused before the TOML library sees
// the text: its parser and its tree recurse once per level and would run out of stack.
inline constexpr int kMaxDepth = 128;

// Parses a whole TOML document into its root table. Refuses syntax errors, repeated keys, numbers
// out of range, text that is not UTF-8 and nesting deeper than kMaxDepth. Any thread may call.
tl::expected<Value, ParseError> parse(std::string_view text);

// "TOML parse error at line L, column C\n  |\nL | <line>\n  |    ^\n<text>" when pos is known,
// else text alone. Shared by the parser's and the readers' errors.
std::string with_context(std::string_view text, Pos pos, std::string_view source);

}  // namespace zor::tomltree
