#include "runtime/tomltree.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

// The TOML library is used here and nowhere else. Header-only and without exceptions, so parse
// failures come back as values and the fuzz build instruments the parser too.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace zor::tomltree {

std::string DateTime::text() const {
  std::string out;
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out += 'T';
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    if (time->nanosecond != 0) {
      std::string frac = fmt::format("{:09}", time->nanosecond);
      frac.erase(frac.find_last_not_of('0') + 1);
      out += '.' + frac;
    }
  }
  if (offset_minutes) {
    int m = *offset_minutes;
    if (m == 0) {
      out += 'Z';
    } else {
      char sign = m < 0 ? '-' : '+';
      m = std::abs(m);
      out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return out;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::DateTime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  return "value";
}

std::vector<const Table::value_type*> document_order(const Table& t) {
  std::vector<const Table::value_type*> out;
  out.reserve(t.size());
  for (const auto& e : t) out.push_back(&e);
  auto before = [](const Table::value_type* a, const Table::value_type* b) {
    const Pos& pa = a->second.key_pos;
    const Pos& pb = b->second.key_pos;
    if (pa.known() != pb.known()) return pa.known();
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  };
  std::stable_sort(out.begin(), out.end(), before);
  return out;
}

std::string with_context(std::string_view text, Pos pos, std::string_view source) {
  if (!pos.known()) return std::string(text);
  std::string_view line;
  size_t start = 0;
  for (uint32_t n = 1; n < pos.line && start <= source.size(); ++n) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      start = source.size() + 1;
      break;
    }
    start = nl + 1;
  }
  if (start <= source.size()) {
    line = source.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string num = std::to_string(pos.line);
  std::string pad(num.size(), ' ');
  uint32_t col = pos.column == 0 ? 1 : pos.column;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", pos.line, col, pad,
                     num, line, pad, std::string(col - 1, ' '), text);
}

std::string ParseError::message(std::string_view source) const { return with_context(text, pos, source); }

namespace {

// Finds how deep the text nests before the TOML library is allowed to build it. Only the structure
// that can nest is looked at: the segments of one dotted key or header, and open brackets and braces.
// Strings and comments are lexed so that dots and brackets inside them are not counted. Text that
// is not valid TOML is left for the library to refuse; this scan only has to stay linear and never
// undercount.
class DepthScan {
 public:
  explicit DepthScan(std::string_view s) : s_(s) {}

  // Position of the first place that goes deeper than kMaxDepth, if any.
  std::optional<Pos> run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (c == '\n') {
        advance();
        if (open_.empty()) expect_key_ = true;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') advance();
      } else if (expect_key_) {
        if (auto p = key_position()) return p;
      } else if (auto p = value_position()) {
        return p;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<Pos> key_position() {
    char c = s_[i_];
    if (c == '[' && open_.empty()) {
      Pos at = here();
      advance();
      if (i_ < s_.size() && s_[i_] == '[') advance();
      if (key_path() > kMaxDepth) return at;
      // The rest of a header line holds nothing that nests.
      expect_key_ = true;
      while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '#') advance();
      return std::nullopt;
    }
    if (c == '}' && !open_.empty() && open_.back() == '{') {
      open_.pop_back();
      advance();
      expect_key_ = false;
      return std::nullopt;
    }
    Pos at = here();
    size_t segments = key_path();
    if (segments + open_.size() > static_cast<size_t>(kMaxDepth)) return at;
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '=') advance();
    else if (segments == 0 && i_ < s_.size()) advance();
    expect_key_ = false;
    return std::nullopt;
  }

  std::optional<Pos> value_position() {
    char c = s_[i_];
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return std::nullopt;
      case '[':
      case '{': {
        Pos at = here();
        open_.push_back(c);
        advance();
        if (open_.size() > static_cast<size_t>(kMaxDepth)) return at;
        if (c == '{') expect_key_ = true;
        return std::nullopt;
      }
      case ']':
      case '}':
        if (!open_.empty()) open_.pop_back();
        advance();
        return std::nullopt;
      case ',':
        advance();
        if (!open_.empty() && open_.back() == '{') expect_key_ = true;
        return std::nullopt;
      default:
        advance();
        return std::nullopt;
    }
  }

  // Counts the segments of a dotted key: bare, "basic" or 'literal', separated by dots and blanks.
  size_t key_path() {
    size_t segments = 0;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (is_bare(c)) {
        while (i_ < s_.size() && is_bare(s_[i_])) advance();
      } else {
        break;
      }
      ++segments;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        advance();
        continue;
      }
      break;
    }
    return segments;
  }

  void skip_string() {
    char q = s_[i_];
    bool multi = s_.substr(i_, 3) == std::string(3, q);
    advance(multi ? 3 : 1);
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (q == '"' && c == '\\') {
        advance(2);
        continue;
      }
      if (!multi && c == '\n') return;
      if (c == q) {
        if (!multi) {
          advance();
          return;
        }
        if (s_.substr(i_, 3) == std::string(3, q)) {
          advance(3);
          // A closing run may carry up to two quotes that belong to the string.
          for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == q; ++k) advance();
          return;
        }
      }
      advance();
    }
  }

  static bool is_bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) advance();
  }

  void advance(size_t n = 1) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k) {
      if (s_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  Pos here() const { return Pos{line_, static_cast<uint32_t>(i_ - line_start_ + 1)}; }

  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  bool expect_key_ = true;
  std::string open_;
};

Pos pos_of(const toml::source_region& r) { return Pos{r.begin.line, r.begin.column}; }

Value convert(const toml::node& n);

Value convert_table(const toml::table& t) {
  Table out;
  for (auto&& [k, v] : t) {
    Value item = convert(v);
    item.key_pos = pos_of(k.source());
    out.emplace(std::string(k.str()), std::move(item));
  }
  Value v(std::move(out));
  v.pos = pos_of(t.source());
  return v;
}

DateTime convert_date(const toml::date& d) {
  return DateTime{Date{d.year, d.month, d.day}, std::nullopt, std::nullopt};
}

Time to_time(const toml::time& t) { return Time{t.hour, t.minute, t.second, t.nanosecond}; }

Value convert(const toml::node& n) {
  Value v;
  switch (n.type()) {
    case toml::node_type::table: return convert_table(*n.as_table());
    case toml::node_type::array: {
      Array items;
      for (const auto& e : *n.as_array()) items.push_back(convert(e));
      v = Value(std::move(items));
      break;
    }
    case toml::node_type::string: v = Value(n.as_string()->get()); break;
    case toml::node_type::integer: v = Value(n.as_integer()->get()); break;
    case toml::node_type::floating_point: v = Value(n.as_floating_point()->get()); break;
    case toml::node_type::boolean: v = Value(n.as_boolean()->get()); break;
    case toml::node_type::date: v = Value(convert_date(n.as_date()->get())); break;
    case toml::node_type::time: v = Value(DateTime{std::nullopt, to_time(n.as_time()->get()), std::nullopt}); break;
    case toml::node_type::date_time: {
      const toml::date_time& dt = n.as_date_time()->get();
      DateTime out{Date{dt.date.year, dt.date.month, dt.date.day}, to_time(dt.time), std::nullopt};
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      v = Value(std::move(out));
      break;
    }
    case toml::node_type::none: break;
  }
  v.pos = pos_of(n.source());
  return v;
}

}  // namespace

tl::expected<Value, ParseError> parse(std::string_view text) {
  if (auto deep = DepthScan(text).run()) {
    return tl::unexpected(ParseError{fmt::format("nesting deeper than {} levels", kMaxDepth), *deep});
  }
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const toml::parse_error& e = r.error();
    return tl::unexpected(ParseError{std::string(e.description()), pos_of(e.source())});
  }
  return convert_table(r.table());
}

}  // namespace zor::tomltree
