/*
 * Reads JSON text into a value tree, moves records between that tree and memory through field
 * tables, and words the errors. Parsing feeds Builder, which can also note repeated keys under the
 * address of the object that had them. While a RepeatScope is open on a thread, TableCore looks
 * those notes up and refuses a repeat of a field it knows. The notes hold only as long as the tree
 * is moved and not copied.
 */
#include "proto/fields.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/unicode.hpp"

namespace zor::fields {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the id is noise here.
std::string strip_exception_id(const char* what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; a message without the
  // bracketed prefix is kept whole.
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Builds the value tree like nlohmann's own parser (a repeated key keeps its first position and
// its last value), and also caps the depth and notes repeated keys.
//
// An open object collects its members aside, with an index by key, and becomes a Json object only
// when it closes: a lookup in the library's ordered object is a linear search (many keys would cost
// their square), and growing it copies every member (its keys are const), which would give each
// child object new storage and lose the repeats noted under the old one. A closed object's storage
// never moves again, since Json values only ever move.
class Builder : public nlohmann::json_sax<Json> {
 public:
  // The stack never grows past the depth cap, so frames (and the objects they hold) never move.
  explicit Builder(detail::Repeats* repeats) : repeats_(repeats) { stack_.reserve(kMaxDepth); }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  // The lexer already refuses a number beyond the double range ("number overflow parsing").
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  // The parser allows its string buffer to be moved from, which saves a copy of each string value.
  bool string(string_t& v) override { return put(std::move(v)); }
  // Text input never produces binary values; the override is here because the interface demands
  // it.
  bool binary(binary_t&) override { return stop("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    // The index gets its own copy of the key, so k can still be moved into members below.
    auto [it, added] = top.index.try_emplace(k, top.members.size());
    if (added) {
      top.members.emplace_back(std::move(k), nullptr);
    } else if (repeats_) {
      // The old value is still in place here, so its notes can be found and dropped before the
      // next value overwrites it.
      forget(top.members[it->second].second);
      top.repeated.push_back(k);
    }
    // The slot stays set in this frame while a nested value is built on the frames above, so the
    // finished child lands under the right key.
    top.slot = it->second;
    return true;
  }

  // Returning false ends the parse; run then picks up the stored text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return stop(strip_exception_id(ex.what()));
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;  // an object's, in first-seen order
    std::unordered_map<std::string, size_t> index;      // key -> position in members
    // A key seen three times is listed twice; readers only need to know that it is present.
    std::vector<std::string> repeated;
    size_t slot = 0;  // the member the next value goes to
    Json array = Json::array();
  };

  // Stores a finished value where it belongs: as the root when nothing is open, under the current
  // key of an open object, or at the end of an open array.
  template <class V>
  bool put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return true;
    }
    Frame& top = stack_.back();
    if (top.object) {
      top.members[top.slot].second = Json(std::forward<V>(v));
    } else {
      top.array.push_back(Json(std::forward<V>(v)));
    }
    return true;
  }
  bool open(bool object) {
    // Exactly kMaxDepth containers may be open at once; the next one is refused before it is
    // pushed, which also keeps the stack within its reserved capacity.
    if (stack_.size() >= kMaxDepth) return stop("recursion limit exceeded");
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }
  bool close() {
    // The frame is taken off the stack before its value is stored, so that put sees the parent, or
    // the empty stack for the root, as the target.
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    if (!top.object) return put(std::move(top.array));
    Json obj = Json::object();
    // Appending through the underlying vector skips the ordered map's linear search for the key.
    // That is sound because the index has already made the keys unique, and the exact reserve
    // means no append has to regrow the storage.
    auto& storage = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    storage.reserve(top.members.size());
    for (auto& [k, v] : top.members) storage.emplace_back(std::move(k), std::move(v));
    if (repeats_ && !top.repeated.empty())
      (*repeats_)[&obj.get_ref<const Json::object_t&>()] = std::move(top.repeated);
    // Moving the object hands over its heap pointer, so the address just noted stays valid.
    return put(std::move(obj));
  }
  bool stop(std::string text) {
    // Only the first message is kept.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // A value about to be replaced by a repeat of its key takes its notes with it, so storage
  // reused later is not mistaken for it.
  void forget(const Json& v) {
    // Requires repeats_ to be set, which key checks. With no notes taken yet, the walk through the
    // old value is skipped.
    if (repeats_->empty()) return;
    if (v.is_object()) {
      repeats_->erase(&v.get_ref<const Json::object_t&>());
      for (const auto& [k, e] : v.items()) forget(e);
    } else if (v.is_array()) {
      for (const auto& e : v) forget(e);
    }
  }

  detail::Repeats* repeats_;
  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

ReadResult<Json> run(std::string_view text, detail::Repeats* repeats) {
  Builder b(repeats);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  // The fallback covers a failure for which no handler stored a text.
  if (!ok) return fail({b.error().empty() ? std::string("invalid JSON") : b.error()});
  return b.take();
}

// Per thread, so reads running on different threads do not see each other's notes.
thread_local const detail::Repeats* active_repeats = nullptr;

}  // namespace

// Writes the shortest digits that read back as the same double, in positional form and with a
// decimal point, so a float in a message cannot be taken for an integer. It takes the digits and
// exponent from the scientific form and places the point itself.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // The exponent has a sign and at least two digits, as in "+02" or "-07"; stoi accepts both.
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp >= 0) {
    // The number of digits before the point. 1.2e+01 has digits "12" and int_len 2, giving "12.0";
    // 1e+21 is filled up with 21 zeros; 1.2345e+02 splits after three digits into "123.45".
    auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // 1.5e-07 gets 7 - 1 = 6 zeros after the point, then "15": 0.00000015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  bool first = true;
  // The step clears first even when the switch leaves through continue, so a mark after an escaped
  // character does not count as leading.
  for (size_t pos = 0; pos < text.size(); first = false) {
    char32_t c = unicode::next(text, pos);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    // A combining mark is only shown escaped where it has nothing to combine with.
    bool mark = unicode::is_combining_mark(c);
    if (unicode::escaped_in_char_literal(c) && (!mark || first)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      unicode::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

// Describes a value for the "invalid type" message: scalars and strings with their content,
// containers by kind only, so a large tree does not end up in an error text.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // Signed and unsigned integers are fetched by their own types, since a value above the int64
    // range would come out negative if read as signed.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      return "string " + quoted_text(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

ReadError invalid_type(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(found), expected)};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}

ReadError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}

ReadError invalid_length(size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

// The wording follows the number of names: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", found, expected)};
}

ReadResult<Json> parse(std::string_view text) {
  // Without a place for notes, a repeated key is accepted silently and its last value wins.
  return run(text, nullptr);
}

namespace detail {

ReadResult<Tracked> parse_tracking(std::string_view text) {
  Tracked t;
  auto v = run(text, &t.repeats);
  if (!v) return fail(v.error());
  // Must stay a move: a copy would put the objects at new addresses, and the notes in t.repeats
  // would no longer match them.
  t.value = std::move(*v);
  return t;
}

// Keeps only a pointer, so r must outlive the scope. The previous pointer is saved and put back,
// so scopes may nest, and must end in reverse order on the thread that opened them.
RepeatScope::RepeatScope(const Repeats& r) : saved_(active_repeats) {
  active_repeats = &r;
}
RepeatScope::~RepeatScope() {
  active_repeats = saved_;
}

const std::vector<std::string>* repeated_keys(const Json& obj) {
  // Outside a scope, or when the parse met no repeats, this costs no lookup. A null result means
  // that nothing is known to be repeated.
  if (active_repeats == nullptr || active_repeats->empty() || !obj.is_object()) return nullptr;
  auto it = active_repeats->find(&obj.get_ref<const Json::object_t&>());
  return it == active_repeats->end() ? nullptr : &it->second;
}

}  // namespace detail

TableCore::TableCore(std::string record_name, std::vector<Field> fields, bool positional)
    : name_("struct " + std::move(record_name)), fields_(std::move(fields)), positional_(positional) {
  size_t n = fields_.size();
  // Worked out once for the errors of read_array, as in "struct X with 1 element" or "struct X
  // with 3 elements".
  length_text_ = name_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  for (const auto& f : fields_) flattened_ = flattened_ || f.flatten;
}

// An array is taken only by tables marked positional. A failed read is not rolled back: members
// read before the fault keep their new values.
ReadResult<void> TableCore::read(const Json& v, void* record) const {
  if (v.is_object()) return read_object(v, record);
  if (v.is_array() && positional_) return read_array(v, record);
  return fail(invalid_type(v, name_));
}

Json TableCore::write(const void* record) const {
  Json obj = Json::object();
  for (const auto& f : fields_) {
    const void* m = memberslot::at(record, f.offset);
    if (f.flatten) {
      Json inner = f.codec->write(m);
      // The inner record's members join this object at the same level. On a shared key the later
      // field in the table replaces the value but not the position.
      for (auto& [k, v] : inner.items()) obj[k] = std::move(v);
      continue;
    }
    if (f.write == Write::OmitEmpty && f.codec->empty(m)) continue;
    obj[f.key] = f.codec->write(m);
  }
  return obj;
}

ReadResult<void> TableCore::read_object(const Json& v, void* record) const {
  // Repeats are checked before any member is read, so a duplicate field is reported ahead of a
  // wrong type. Repeats of keys the table does not know are let through.
  if (const auto* repeated = detail::repeated_keys(v)) {
    for (const auto& key : *repeated) {
      for (const auto& f : fields_) {
        if (f.key == key) return fail(duplicate_field(key));
      }
    }
  }
  std::vector<bool> seen(fields_.size(), false);
  // Gathers the keys that match no field of their own. Without a flattened field it stays null,
  // and unknown keys are ignored.
  Json rest = flattened_ ? Json::object() : Json();
  for (const auto& [key, value] : v.items()) {
    bool matched = false;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (f.flatten || f.key != key) continue;
      if (auto ok = f.codec->read(value, memberslot::at(record, f.offset)); !ok) return fail(ok.error());
      seen[i] = matched = true;
      break;
    }
    if (!matched && flattened_) rest[key] = value;
  }
  // Runs after all present members were read, so a bad value is reported before a missing field;
  // of several missing fields, the first in table order is named.
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    if (seen[i] || f.flatten) continue;
    if (f.required) return fail(missing_field(f.key));
    // Resets an absent optional member, so a reused record does not keep an old value. Where the
    // codec has no clear, the member is left as it was.
    if (f.codec->clear) f.codec->clear(memberslot::at(record, f.offset));
  }
  // Flattened fields come last because rest is complete only now. Each of them is given the whole
  // of rest, not just what an earlier one left over.
  for (const auto& f : fields_) {
    if (!f.flatten) continue;
    if (auto ok = f.codec->read(rest, memberslot::at(record, f.offset)); !ok) return fail(ok.error());
  }
  return {};
}

ReadResult<void> TableCore::read_array(const Json& v, void* record) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    void* m = memberslot::at(record, f.offset);
    if (i < v.size()) {
      if (auto ok = f.codec->read(v[i], m); !ok) return fail(ok.error());
    } else if (f.required) {
      // The number reported is the index of the first required field without an element. Three
      // required fields and one element give "invalid length 1, expected struct X with 3
      // elements".
      return fail(invalid_length(i, length_text_));
    } else if (f.codec->clear) {
      f.codec->clear(m);
    }
  }
  // Surplus elements are refused only after the others were read, so a bad element among those is
  // reported first.
  if (v.size() > fields_.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
  return {};
}

std::string dump(const Json& value) {
  // An indent of -1 puts everything on one line, and non-ASCII text stays as UTF-8. The replace
  // handler writes U+FFFD for malformed UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  // The same handling of text, with line breaks and two spaces per level.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zor::fields
