// The reader engine of TOML records: one description per record type (its type text and its keys in
// declaration order, each with its value reader, required or defaulted, and its write rule) and per
// enumeration (its spellings in declaration order) reads that type from a value tree on either path
// and writes it back. The text path reads a tree parsed from TOML text: tables in document order,
// surplus array items ignored, a date-time seen as a table of one private key. The value-tree path
// reads a tree built in memory: tables in byte order, surplus items refused, a date-time seen as
// its text. Failures carry the fixed texts of the manifest readers. A field holds its member's
// offset and the codec of the member's type, as the JSON tables do. Descriptions are immutable once
// built; any thread may read with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "platform/expected.hpp"
#include "proto/memberslot.hpp"
#include "runtime/tomltree.hpp"

namespace zor::tomlread {

using tomltree::Array;
using tomltree::Pos;
using tomltree::Table;
using tomltree::Value;

enum class Path { Text, Tree };

// The key that a date-time carries when the text path meets it where a table is expected; it
// matches no declared key.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

struct ReadError {
  std::string text;               // the fixed text, e.g. "missing field `name`"
  Pos pos;                        // text path: where the offending value (or the table lacking a key) starts
  std::vector<std::string> keys;  // the keys that led to the value, innermost first

  // Prepends one key of the path, as the error passes up through the table or array holding it.
  ReadError&& at(std::string key) &&;
  // "a.b[0].c"
  std::string key_path() const;
  // With the source text: line, column and the line itself. Without: "<text> for key `a.b`".
  std::string message(std::string_view source = {}) const;
};

template <class T>
using ReadResult = Expected<T, ReadError>;

inline tl::unexpected<ReadError> fail(ReadError e) {
  return tl::unexpected<ReadError>(std::move(e));
}

struct WriteError {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using WriteResult = Expected<T, WriteError>;

// How a found value is named: "string \"x\"", "integer `5`", "floating point `1.0`",
// "boolean `true`", "sequence", "map"; a date-time is "map" on the text path and its text as a
// string on the value-tree path.
std::string found(const Value& v, Path p);

ReadError invalid_type(const Value& v, Path p, std::string_view expected);
ReadError invalid_value(const Value& v, Path p, std::string_view expected);
ReadError missing_field(std::string_view key, Pos at);
ReadError duplicate_field(std::string_view key, Pos at);
ReadError invalid_length(size_t n, std::string_view expected, Pos at);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names, Pos at);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string spelling_list(std::span<const std::string_view> names);

// One table's entries in the order the path hands them over.
std::vector<const Table::value_type*> entries(const Table& t, Path p);

// Codec<T>: expecting() names what the reader wants, read() reads one value on a path, write()
// gives the tree value.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string_view expecting() { return "a string"; }
  static ReadResult<std::string> read(const Value& v, Path p) {
    if (v.is_string()) return v.as_string();
    if (v.is_datetime() && p == Path::Tree) return v.as_datetime().text();
    return fail(invalid_type(v, p, expecting()));
  }
  static WriteResult<Value> write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::string_view expecting() { return "a boolean"; }
  static ReadResult<bool> read(const Value& v, Path p) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(v, p, expecting()));
  }
  static WriteResult<Value> write(bool b) { return Value(b); }
};

template <class T>
requires std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>
struct Codec<T> {
  static std::string_view expecting() { return std::is_same_v<T, uint64_t> ? "u64" : "u32"; }
  static ReadResult<T> read(const Value& v, Path p) {
    if (!v.is_integer()) return fail(invalid_type(v, p, expecting()));
    int64_t i = v.as_integer();
    if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
      return fail(invalid_value(v, p, expecting()));
    }
    return static_cast<T>(i);
  }
  static WriteResult<Value> write(T n) {
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return tl::unexpected(WriteError{"u64 value was too large"});
    }
    return Value(static_cast<int64_t>(n));
  }
};

// Any TOML value, held as it is.
template <>
struct Codec<Value> {
  static std::string_view expecting() { return "any valid TOML value"; }
  static ReadResult<Value> read(const Value& v, Path) { return v; }
  static WriteResult<Value> write(const Value& v) { return v; }
};

// A TOML table held as it is, nested values included.
template <>
struct Codec<Table> {
  static std::string_view expecting() { return "a map"; }
  static ReadResult<Table> read(const Value& v, Path p);
  static WriteResult<Value> write(const Table& t) { return Value(t); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view expecting() { return "a sequence"; }
  static ReadResult<std::vector<T>> read(const Value& v, Path p) {
    if (!v.is_array()) return fail(invalid_type(v, p, expecting()));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    size_t i = 0;
    for (const Value& item : v.as_array()) {
      auto got = Codec<T>::read(item, p);
      if (!got) return fail(std::move(got.error()).at("[" + std::to_string(i) + "]"));
      out.push_back(std::move(*got));
      ++i;
    }
    return out;
  }
  static WriteResult<Value> write(const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    for (const T& item : items) {
      auto got = Codec<T>::write(item);
      if (!got) return tl::unexpected(std::move(got.error()));
      out.push_back(std::move(*got));
    }
    return Value(std::move(out));
  }
};

// A map whose keys are names chosen by the author, held in ascending byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string_view expecting() { return "a map"; }
  static ReadResult<std::map<std::string, T>> read(const Value& v, Path p) {
    if (v.is_datetime() && p == Path::Text) {
      Value text(v.as_datetime().text());
      text.pos = v.pos;
      return read_one(std::string(kDateTimeKey), text, p);
    }
    if (!v.is_table()) return fail(invalid_type(v, p, expecting()));
    std::map<std::string, T> out;
    for (const auto* e : entries(v.as_table(), p)) {
      auto got = Codec<T>::read(e->second, p);
      if (!got) return fail(std::move(got.error()).at(e->first));
      out.emplace(e->first, std::move(*got));
    }
    return out;
  }
  static WriteResult<Value> write(const std::map<std::string, T>& m) {
    Table out;
    for (const auto& [k, item] : m) {
      auto got = Codec<T>::write(item);
      if (!got) return tl::unexpected(std::move(got.error()));
      out.emplace(k, std::move(*got));
    }
    return Value(std::move(out));
  }

 private:
  static ReadResult<std::map<std::string, T>> read_one(std::string key, const Value& v, Path p) {
    auto got = Codec<T>::read(v, p);
    if (!got) return fail(std::move(got.error()).at(key));
    std::map<std::string, T> out;
    out.emplace(std::move(key), std::move(*got));
    return out;
  }
};

// Enumerations: specialise EnumSpec<E> with `type_text` ("enum AdapterKind", or empty for the
// enumerations that have none) and `names`, the spellings in declaration order; the value's number
// is its position.
template <class E>
struct EnumSpec;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumSpec<E>::names;
};

template <Enumeration E>
std::string_view to_text(E e) {
  return EnumSpec<E>::names[static_cast<size_t>(e)];
}

// The value spelled exactly so, or the "unknown variant" text.
template <Enumeration E>
tl::expected<E, std::string> from_text(std::string_view text) {
  const auto& names = EnumSpec<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return tl::unexpected(unknown_variant(text, names, Pos{}).text);
}

namespace detail {
// The spelling of an enum value given as a text or as a one-key table; the caller matches it.
struct Spelling {
  std::string_view text;
  Pos pos;
};
ReadResult<Spelling> enum_spelling(const Value& v, Path p);
// Checks the value under a one-key table's spelling: an empty table or an empty array.
ReadResult<void> enum_payload(const Value& v);
}  // namespace detail

template <Enumeration E>
struct Codec<E> {
  static std::string_view expecting() { return EnumSpec<E>::type_text; }
  static ReadResult<E> read(const Value& v, Path p) {
    auto spelling = detail::enum_spelling(v, p);
    if (!spelling) return fail(std::move(spelling.error()));
    const auto& names = EnumSpec<E>::names;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != spelling->text) continue;
      if (v.is_table()) {
        if (auto ok = detail::enum_payload(v.as_table().begin()->second); !ok)
          return fail(std::move(ok.error()));
      }
      return static_cast<E>(i);
    }
    return fail(unknown_variant(spelling->text, names, spelling->pos));
  }
  static WriteResult<Value> write(E e) { return Value(std::string(to_text(e))); }
};

enum class Need {
  Required,  // a missing key fails the read; always written
  Default,   // a missing key keeps the value of a default-constructed record
};

enum class Write {
  Always,       // written whatever it holds
  OmitEmpty,    // left out when the list or map is empty
  OmitDefault,  // left out when equal to the default-constructed record's value
};

// How one member type is read and written, reached through an untyped pointer to the member. There
// is one per member type, shared by every field of that type in every description.
struct MemberCodec {
  ReadResult<void> (*read)(const Value& v, Path p, void* member);
  // The tree value of the member (of the held value, for an optional that holds one).
  WriteResult<Value> (*write)(const void* member);
  // An absent optional, or an empty list, map or text.
  bool (*empty)(const void* member);
  // Whether two members hold equal values; null for an optional, which is never compared.
  bool (*equal)(const void* a, const void* b);
  // An optional is left out when absent, whatever the field's write rule.
  bool optional;
};

namespace detail {

template <class T>
struct MemberOps {
  static ReadResult<void> read(const Value& v, Path p, void* member) {
    auto got = Codec<T>::read(v, p);
    if (!got) return fail(std::move(got.error()));
    *static_cast<T*>(member) = std::move(*got);
    return {};
  }
  static WriteResult<Value> write(const void* member) {
    return Codec<T>::write(*static_cast<const T*>(member));
  }
  static bool empty(const void* member) {
    if constexpr (requires(const T& v) { v.empty(); }) {
      return static_cast<const T*>(member)->empty();
    } else {
      return false;
    }
  }
  static bool equal(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  static constexpr MemberCodec kCodec{&read, &write, &empty, &equal, false};
};

template <class U>
struct MemberOps<std::optional<U>> {
  using T = std::optional<U>;
  static ReadResult<void> read(const Value& v, Path p, void* member) {
    auto got = Codec<U>::read(v, p);
    if (!got) return fail(std::move(got.error()));
    *static_cast<T*>(member) = std::move(*got);
    return {};
  }
  static WriteResult<Value> write(const void* member) {
    return Codec<U>::write(**static_cast<const T*>(member));
  }
  static bool empty(const void* member) { return !static_cast<const T*>(member)->has_value(); }
  static constexpr MemberCodec kCodec{&read, &write, &empty, nullptr, true};
};

}  // namespace detail

// One key of a record description: where its member sits, how its type is read and written, and
// the default-constructed record's value of it (for Write::OmitDefault).
struct Field {
  std::string_view key;
  std::size_t offset = 0;
  const MemberCodec* codec = nullptr;
  const void* dflt = nullptr;
  bool required = false;
  Write write = Write::Always;
};

// A field of member m under its key. An std::optional member is absent when the key is missing and
// left out of the written table when absent; need and write apply to the other members.
template <class R, class T>
Field field(std::string_view key, T R::*m, Need need = Need::Default, Write write = Write::Always) {
  Field f;
  f.key = key;
  f.offset = memberslot::offset_of(m);
  f.codec = &detail::MemberOps<T>::kCodec;
  f.dflt = &(memberslot::blank<R>().*m);
  f.required = !memberslot::IsOptional<T>::value && need == Need::Required;
  f.write = write;
  return f;
}

// The untyped body of a record description; Record<R> gives it the record's type.
class RecordCore {
 public:
  RecordCore(std::string_view type_name, std::vector<Field> fields);

  const std::string& expecting() const { return type_text_; }

  // Reads v into the default-constructed record that `record` points at.
  ReadResult<void> read(const Value& v, Path p, void* record) const;
  WriteResult<Value> write(const void* record) const;

 private:
  ReadResult<void> read_map(const std::vector<const Table::value_type*>& items, Pos at, Path p,
                            void* record) const;
  ReadResult<void> read_array(const Value& v, Path p, void* record) const;

  std::string type_text_;
  std::string length_text_;
  std::vector<Field> fields_;
};

// A record type's description: "struct <Name>", its fields in declaration order and, when a key is
// required, its array-form text "struct <Name> with N elements".
template <class R>
class Record : private RecordCore {
 public:
  Record(std::string_view type_name, std::vector<Field> fields) : RecordCore(type_name, std::move(fields)) {}

  using RecordCore::expecting;

  ReadResult<R> read(const Value& v, Path p) const {
    R r{};
    if (auto ok = RecordCore::read(v, p, &r); !ok) return fail(std::move(ok.error()));
    return r;
  }

  WriteResult<Value> write(const R& r) const { return RecordCore::write(&r); }
};

// Records get their codec from a specialisation of RecordSpec<R> with `static const Record<R>&
// get()`.
template <class R>
struct RecordSpec;

template <class R>
struct Codec<R, std::void_t<decltype(RecordSpec<R>::get())>> {
  static std::string_view expecting() { return RecordSpec<R>::get().expecting(); }
  static ReadResult<R> read(const Value& v, Path p) { return RecordSpec<R>::get().read(v, p); }
  static WriteResult<Value> write(const R& r) { return RecordSpec<R>::get().write(r); }
};

}  // namespace zor::tomlread
