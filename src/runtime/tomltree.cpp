#include "runtime/tomltree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "proto/unicode.hpp"

// The TOML library is used here and nowhere else. Header-only and without exceptions, so parse
// failures come back as values and the fuzz build instruments the parser too. Its debug assertions
// fire on some malformed input ("[[[t]]]", "a = [}]") that its parser then refuses cleanly anyway;
// a daemon must not abort on a bad manifest, so they are turned off.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ASSERT(expr) static_cast<void>(0)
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
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::DateTime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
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
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", pos.line, col,
                     pad, num, line, pad, std::string(col - 1, ' '), text);
}

std::string ParseError::message(std::string_view source) const {
  return with_context(text, pos, source);
}

namespace {

// Looks at the text before the TOML library may build it. Only the structure that can nest is
// followed: the segments of one dotted key or header, and open brackets and braces. Strings and
// comments are lexed so that dots and brackets inside them are not counted. Depth adds up along the
// whole path: the current [header], the keys of every enclosing inline table and each array level.
// Text that is not valid TOML is mostly left for the library to refuse; the scan stays linear and
// never undercounts.
//
// The library's white-space test reaches an unreachable branch for many non-ASCII characters
// (Latin-1 letters, kana, ...). It runs on characters outside strings, which TOML never allows
// to be non-ASCII, and on the character after a backslash in a multi-line basic string and the
// first one after a line-ending backslash. Text that is not TOML is refused here before the
// library sees it. The one valid case, a non-ASCII character first after a line-ending backslash,
// is handed to the library as its \u or \U escape instead: the same string value (see Rewrite).
class PreScan {
 public:
  // A character to replace: its bytes in the text, the escape, and where the escape starts.
  struct Edit {
    size_t offset;
    size_t length;
    std::string escape;
    Pos at;
  };

  explicit PreScan(std::string_view s) : s_(s) {}

  const std::vector<Edit>& edits() const { return edits_; }

  // The first place that nests deeper than kMaxDepth or holds a character refused above, if any.
  std::optional<ParseError> run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") advance(3);
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (static_cast<unsigned char>(c) >= 0x80) return non_ascii("outside a string or comment");
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (c == '\n') {
        advance();
        if (open_.empty()) {
          expect_key_ = true;
          value_level_ = 0;
        }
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
  std::optional<ParseError> key_position() {
    char c = s_[i_];
    if (c == '[' && open_.empty()) {
      Pos at = here();
      advance();
      bool array_of_tables = i_ < s_.size() && s_[i_] == '[';
      if (array_of_tables) advance();
      // The tables of [[a.b]] sit one level below the array a.b.
      header_level_ = key_path() + (array_of_tables ? 1 : 0);
      if (header_level_ > static_cast<size_t>(kMaxDepth)) return too_deep(at);
      if (failed_) return failed_;
      expect_key_ = true;
      return std::nullopt;
    }
    if (c == '}' && !open_.empty() && open_.back().kind == '{') {
      open_.pop_back();
      advance();
      expect_key_ = false;
      return std::nullopt;
    }
    Pos at = here();
    size_t segments = key_path();
    value_level_ = (open_.empty() ? header_level_ : open_.back().level) + segments;
    if (value_level_ > static_cast<size_t>(kMaxDepth)) return too_deep(at);
    if (failed_) return failed_;
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '=')
      advance();
    else if (segments == 0 && i_ < s_.size())
      advance();
    expect_key_ = false;
    return std::nullopt;
  }

  std::optional<ParseError> value_position() {
    char c = s_[i_];
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return failed_;
      case '[':
      case '{': {
        Pos at = here();
        // A value after a key sits at the key's level; an array element one below its array.
        size_t level = !open_.empty() && open_.back().kind == '[' ? open_.back().level + 1 : value_level_;
        open_.push_back({c, level});
        advance();
        if (level > static_cast<size_t>(kMaxDepth)) return too_deep(at);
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
        if (!open_.empty() && open_.back().kind == '{') expect_key_ = true;
        return std::nullopt;
      default:
        // A bare value (number, date-time, boolean) runs to the next terminator; the library
        // tests each of its characters, quotes included, for white space.
        while (i_ < s_.size() && !is_terminator(s_[i_])) {
          if (static_cast<unsigned char>(s_[i_]) >= 0x80) return non_ascii("outside a string or comment");
          advance();
        }
        return std::nullopt;
    }
  }

  static bool is_terminator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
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
        if (failed_) break;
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
        advance();
        if (!multi || i_ >= s_.size()) {
          advance();
          continue;
        }
        bool line_end = is_line_blank(s_[i_]);
        const uint32_t line_before = line_;
        while (line_end && i_ < s_.size() && is_line_blank(s_[i_])) advance();
        if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x80) {
          // Only after a line break is this a line-ending backslash; only whole UTF-8 is text.
          size_t end = i_;
          const char32_t ch = unicode::next(s_, end);
          const bool garbled = ch == unicode::kReplacement && s_.substr(i_, 3) != "\xEF\xBF\xBD";
          if (line_ == line_before || garbled) {
            failed_ = non_ascii("after a backslash in a multi-line string");
            return;
          }
          const auto code = static_cast<uint32_t>(ch);
          edits_.push_back(
              {i_, end - i_, code > 0xFFFF ? fmt::format("\\U{:08X}", code) : fmt::format("\\u{:04X}", code), here()});
          advance(end - i_);
          continue;
        }
        if (!line_end) advance();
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

  static ParseError too_deep(Pos at) {
    return ParseError{fmt::format("nesting deeper than {} levels", kMaxDepth), at};
  }

  ParseError non_ascii(std::string_view where) const {
    return ParseError{fmt::format("non-ASCII character {}", where), here()};
  }

  static bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
  // Open brackets and braces with the level of the array or table each one opened.
  struct Open {
    char kind;
    size_t level;
  };
  std::vector<Open> open_;
  size_t header_level_ = 0;  // the level of the table the current [header] names
  size_t value_level_ = 0;   // the level of the value the last key names
  std::optional<ParseError> failed_;
  std::vector<Edit> edits_;
};

// The text the library parses, and the way back from its places to the caller's text. Every
// replaced character has only blanks before it on its line, so a line holds at most one, and a
// place further along that line moves back by the escape's extra length (the library counts
// columns in characters).
class Rewrite {
 public:
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  Rewrite(std::string_view original, const std::vector<PreScan::Edit>& edits) {
    if (edits.empty()) {
      text_ = original;
      return;
    }
    size_t from = 0;
    for (const auto& e : edits) {
      owned_.append(original.substr(from, e.offset - from));
      owned_.append(e.escape);
      from = e.offset + e.length;
      shifts_.emplace(e.at.line, std::pair<uint32_t, uint32_t>{e.at.column, e.escape.size() - 1});
    }
    owned_.append(original.substr(from));
    text_ = owned_;
  }

  std::string_view text() const { return text_; }

  Pos original(Pos p) const {
    auto it = shifts_.find(p.line);
    if (it == shifts_.end() || p.column <= it->second.first) return p;
    const auto [column, extra] = it->second;
    p.column = p.column > column + extra ? p.column - extra : column;
    return p;
  }

 private:
  std::string owned_;
  std::string_view text_;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> shifts_;  // line -> (escape's column, extra columns)
};

Pos pos_of(const toml::source_region& r, const Rewrite& rw) {
  return rw.original(Pos{r.begin.line, r.begin.column});
}

Value convert(const toml::node& n, const Rewrite& rw);

Value convert_table(const toml::table& t, const Rewrite& rw) {
  Table out;
  for (auto&& [k, v] : t) {
    Value item = convert(v, rw);
    item.key_pos = pos_of(k.source(), rw);
    out.emplace(std::string(k.str()), std::move(item));
  }
  Value v(std::move(out));
  v.pos = pos_of(t.source(), rw);
  return v;
}

DateTime convert_date(const toml::date& d) {
  return DateTime{Date{d.year, d.month, d.day}, std::nullopt, std::nullopt};
}

Time to_time(const toml::time& t) {
  return Time{t.hour, t.minute, t.second, t.nanosecond};
}

Value convert(const toml::node& n, const Rewrite& rw) {
  Value v;
  switch (n.type()) {
    case toml::node_type::table:
      return convert_table(*n.as_table(), rw);
    case toml::node_type::array: {
      Array items;
      for (const auto& e : *n.as_array()) items.push_back(convert(e, rw));
      v = Value(std::move(items));
      break;
    }
    case toml::node_type::string:
      v = Value(n.as_string()->get());
      break;
    case toml::node_type::integer:
      v = Value(n.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      v = Value(n.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      v = Value(n.as_boolean()->get());
      break;
    case toml::node_type::date:
      v = Value(convert_date(n.as_date()->get()));
      break;
    case toml::node_type::time:
      v = Value(DateTime{std::nullopt, to_time(n.as_time()->get()), std::nullopt});
      break;
    case toml::node_type::date_time: {
      const toml::date_time& dt = n.as_date_time()->get();
      DateTime out{Date{dt.date.year, dt.date.month, dt.date.day}, to_time(dt.time), std::nullopt};
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      v = Value(std::move(out));
      break;
    }
    case toml::node_type::none:
      break;
  }
  v.pos = pos_of(n.source(), rw);
  return v;
}

}  // namespace

tl::expected<Value, ParseError> parse(std::string_view text) {
  PreScan scan(text);
  if (auto refused = scan.run()) return tl::unexpected(std::move(*refused));
  const Rewrite rw(text, scan.edits());
  toml::parse_result r = toml::parse(rw.text());
  if (!r) {
    const toml::parse_error& e = r.error();
    return tl::unexpected(ParseError{std::string(e.description()), pos_of(e.source(), rw)});
  }
  return convert_table(r.table(), rw);
}

}  // namespace zor::tomltree
