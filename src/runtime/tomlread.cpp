/*
 * Turns TOML values into C++ records and back by walking a list of field descriptions, and words
 * the errors for values that do not fit. A record read branches on the value's shape: a table is
 * matched by key, an array by position, and each match goes through the field's codec into the
 * member at its offset. An error starts at the innermost value with a text and a position, and
 * each enclosing record adds its key as the error passes out. The path is handed down unchanged,
 * so nested values follow the same rules as the outer one.
 */
#include "runtime/tomlread.hpp"

#include <fmt/format.h>

#include <cmath>

#include "proto/fields.hpp"

namespace zor::tomlread {

// The result refers to this same object, so it has to be consumed before the error it was called
// on goes away.
ReadError&& ReadError::at(std::string key) && {
  keys.push_back(std::move(key));
  return std::move(*this);
}

std::string ReadError::key_path() const {
  std::string out;
  // Walks from the outermost key inwards: keys held as "c", "[0]", "b" print as "b[0].c", an index
  // taking no dot before it.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty() && it->front() != '[') out += '.';
    out += *it;
  }
  return out;
}

std::string ReadError::message(std::string_view source) const {
  // A known position in a given source wins over the key path; otherwise the keys are what locates
  // the value.
  if (!source.empty() && pos.known()) return tomltree::with_context(text, pos, source);
  if (keys.empty()) return text;
  return fmt::format("{} for key `{}`", text, key_path());
}

namespace {

ReadError at_pos(std::string text, Pos pos) {
  return ReadError{std::move(text), pos, {}};
}

}  // namespace

std::string found(const Value& v, Path p) {
  switch (v.kind()) {
    case tomltree::Kind::String:
      return "string " + fields::quoted_text(v.as_string());
    case tomltree::Kind::Integer:
      return fmt::format("integer `{}`", v.as_integer());
    case tomltree::Kind::Float:
      return fmt::format("floating point `{}`", fields::float_text(v.as_float()));
    case tomltree::Kind::Boolean:
      return fmt::format("boolean `{}`", v.as_bool());
    case tomltree::Kind::DateTime:
      return p == Path::Text ? "map" : "string " + fields::quoted_text(v.as_datetime().text());
    case tomltree::Kind::Array:
      return "sequence";
    case tomltree::Kind::Table:
      return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& v, Path p, std::string_view expected) {
  return at_pos(fmt::format("invalid type: {}, expected {}", found(v, p), expected), v.pos);
}

ReadError invalid_value(const Value& v, Path p, std::string_view expected) {
  return at_pos(fmt::format("invalid value: {}, expected {}", found(v, p), expected), v.pos);
}

ReadError missing_field(std::string_view key, Pos at) {
  return at_pos(fmt::format("missing field `{}`", key), at);
}

ReadError duplicate_field(std::string_view key, Pos at) {
  return at_pos(fmt::format("duplicate field `{}`", key), at);
}

ReadError invalid_length(size_t n, std::string_view expected, Pos at) {
  return at_pos(fmt::format("invalid length {}, expected {}", n, expected), at);
}

std::string spelling_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names, Pos at) {
  // Handled apart because spelling_list would print "one of " with nothing after it.
  if (names.empty()) return at_pos(fmt::format("unknown variant `{}`, there are no variants", text), at);
  return at_pos(fmt::format("unknown variant `{}`, expected {}", text, spelling_list(names)), at);
}

// The pointers lead into t, so t must outlive the result and stay unchanged while it is used.
std::vector<const Table::value_type*> entries(const Table& t, Path p) {
  if (p == Path::Text) return tomltree::document_order(t);
  std::vector<const Table::value_type*> out;
  out.reserve(t.size());
  for (const auto& e : t) out.push_back(&e);
  return out;
}

ReadResult<Table> Codec<Table>::read(const Value& v, Path p) {
  if (v.is_table()) return v.as_table();
  if (v.is_datetime() && p == Path::Text) {
    Value text(v.as_datetime().text());
    // The new text value takes over the date-time's position, so a later error about it still
    // points into the source.
    text.pos = v.pos;
    Table out;
    out.emplace(std::string(kDateTimeKey), std::move(text));
    return out;
  }
  return fail(invalid_type(v, p, expecting()));
}

RecordCore::RecordCore(std::string_view type_name, std::vector<Field> fields)
    : type_text_("struct " + std::string(type_name)), fields_(std::move(fields)) {
  // Counts the member, since the parameter has already been moved from here.
  size_t n = fields_.size();
  length_text_ = type_text_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// A failure can leave the record partly filled, as fields are stored one by one; Record::read then
// drops it.
ReadResult<void> RecordCore::read(const Value& v, Path p, void* record) const {
  if (v.is_table()) return read_map(entries(v.as_table(), p), v.pos, p, record);
  if (v.is_array()) return read_array(v, p, record);
  // The text path sees a date-time as a table whose one key matches nothing.
  if (v.is_datetime() && p == Path::Text) return read_map({}, v.pos, p, record);
  return fail(invalid_type(v, p, type_text_));
}

WriteResult<Value> RecordCore::write(const void* record) const {
  Table out;
  for (const auto& f : fields_) {
    const void* m = memberslot::at(record, f.offset);
    if (f.codec->optional) {
      // An absent optional must be skipped before its codec's write, which dereferences it.
      // Optionals also have no equal function, so the comparison below stays in the other branch.
      if (f.codec->empty(m)) continue;
    } else {
      if (f.write == Write::OmitEmpty && f.codec->empty(m)) continue;
      if (f.write == Write::OmitDefault && f.codec->equal(m, f.dflt)) continue;
    }
    auto got = f.codec->write(m);
    if (!got) return tl::unexpected(std::move(got.error()));
    out.emplace(std::string(f.key), std::move(*got));
  }
  return Value(std::move(out));
}

ReadResult<void> RecordCore::read_map(const std::vector<const Table::value_type*>& items, Pos at, Path p,
                                      void* record) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto* e : items) {
    size_t i = 0;
    while (i < fields_.size() && fields_[i].key != e->first) ++i;
    // A key that no field declares is ignored, not refused.
    if (i == fields_.size()) continue;
    const Field& f = fields_[i];
    if (seen[i]) return fail(duplicate_field(f.key, e->second.key_pos));
    if (auto ok = f.codec->read(e->second, p, memberslot::at(record, f.offset)); !ok) {
      return fail(std::move(ok.error()).at(e->first));
    }
    seen[i] = true;
  }
  // Runs after every present key was read, so a bad value is reported ahead of a missing key, and
  // the first missing key in declaration order wins.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].required) return fail(missing_field(fields_[i].key, at));
  }
  return {};
}

// Items are matched to fields by position, so reordering a description changes what an array
// means.
ReadResult<void> RecordCore::read_array(const Value& v, Path p, void* record) const {
  const Array& items = v.as_array();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    if (i < items.size()) {
      if (auto ok = f.codec->read(items[i], p, memberslot::at(record, f.offset)); !ok) {
        return fail(std::move(ok.error()).at("[" + std::to_string(i) + "]"));
      }
    } else if (f.required) {
      // The number reported is the index of the lacking field, not the item count: one item for
      // fields required, optional, required gives "invalid length 2".
      return fail(invalid_length(i, length_text_, v.pos));
    }
  }
  if (p == Path::Tree && items.size() > fields_.size()) {
    return fail(invalid_length(items.size(), "fewer elements in array", v.pos));
  }
  return {};
}

namespace detail {

// The spelling is a view into v, so v must outlive it. For a table the position is that of the
// key, which is where an unknown spelling gets reported.
ReadResult<Spelling> enum_spelling(const Value& v, Path p) {
  if (v.is_string()) return Spelling{v.as_string(), v.pos};
  if (v.is_table()) {
    const Table& t = v.as_table();
    if (t.empty()) return fail(at_pos("wanted exactly 1 element, found 0 elements", v.pos));
    if (t.size() > 1) return fail(at_pos("wanted exactly 1 element, more than 1 element", v.pos));
    return Spelling{t.begin()->first, t.begin()->second.key_pos};
  }
  if (p == Path::Text) return fail(at_pos("wanted string or table", v.pos));
  return fail(at_pos("invalid type: unit variant, expected string only", v.pos));
}

// Called once the spelling has matched, so an unknown spelling is reported before its payload is
// looked at.
ReadResult<void> enum_payload(const Value& v) {
  if (v.is_table()) {
    if (!v.as_table().empty()) return fail(at_pos("expected empty table", v.pos));
    return {};
  }
  if (v.is_array()) {
    if (!v.as_array().empty()) return fail(at_pos("expected empty array", v.pos));
    return {};
  }
  return fail(at_pos(fmt::format("expected table, found {}", tomltree::kind_name(v.kind())), v.pos));
}

}  // namespace detail

}  // namespace zor::tomlread
