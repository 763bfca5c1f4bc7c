// The field-table JSON layer: every typed record is read and written through a Table that lists
// its fields in declaration order, with the type, whether the key is required, has a default or is
// optional, and whether an absent value is left out or written as null. Reading accepts the object
// form and the positional (array) form and yields the JSON reader's fixed failure texts. A field
// holds its member's offset and the codec of the member's type, so the code a table brings in
// grows with the member types it uses, not with its fields. Tables are immutable after construction
// and may be shared by any number of threads. Each table lives in a function-local static that is
// allocated and never destroyed (`static const auto& t = *new Table...`): detached sender threads
// may still write records while the process runs its exit handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/expected.hpp"
#include "proto/memberslot.hpp"

namespace zor::fields {

using Json = nlohmann::ordered_json;

struct ReadError {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using ReadResult = Expected<T, ReadError>;

inline tl::unexpected<ReadError> fail(ReadError e) {
  return tl::unexpected<ReadError>(std::move(e));
}

// Shortest digits that read back to the same double, laid out without an exponent, with ".0" when
// the value is integral: 1e3 is "1000.0", 2^64 is "18446744073709552000.0", 1e-7 is "0.0000001".
std::string float_text(double d);
// A found string as it appears in failure texts: between double quotes, with quotes, backslashes,
// control and invisible characters escaped, so a failure text stays one printable line.
std::string quoted_text(std::string_view text);

// How a found value is named in failure texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Json& found);

ReadError invalid_type(const Json& found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" for a single name).
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);

// Nesting deeper than this many arrays and objects is refused ("recursion limit exceeded"), so no
// input can exhaust the stack of the recursive readers and writers.
inline constexpr size_t kMaxDepth = 128;

// Parses JSON text; a repeated key keeps the position of its first occurrence and its last value.
// Numbers too large for a double are refused ("number overflow parsing '1e400'").
ReadResult<Json> parse(std::string_view text);

namespace detail {

// Keys that occurred more than once, per parsed object (identified by its storage, which stays
// put when the value holding it is moved).
using Repeats = std::map<const Json::object_t*, std::vector<std::string>>;

struct Tracked {
  Json value;
  Repeats repeats;
};

ReadResult<Tracked> parse_tracking(std::string_view text);

// While a RepeatScope is alive on this thread, Table reads refuse a repeat of their own fields.
class RepeatScope {
 public:
  explicit RepeatScope(const Repeats& r);
  ~RepeatScope();
  RepeatScope(const RepeatScope&) = delete;
  RepeatScope& operator=(const RepeatScope&) = delete;

 private:
  const Repeats* saved_;
};

// The repeated keys of obj under the active RepeatScope, or nullptr.
const std::vector<std::string>* repeated_keys(const Json& obj);

}  // namespace detail
// Compact JSON text (no blanks); text that is not UTF-8 is written with replacement characters.
std::string dump(const Json& value);
// Two-space indented JSON text, for state files.
std::string dump_pretty(const Json& value);

// Codec<T>: reads and writes one value type. Records provide theirs through a static table().
template <class T, class = void>
struct Codec;

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Codec<T> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, int64_t>) return "i64";
    if constexpr (std::is_same_v<T, int32_t>) return "i32";
    if constexpr (std::is_same_v<T, int16_t>) return "i16";
    return "integer";
  }
  static ReadResult<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return fail(invalid_value(unexpected(v), name()));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return fail(invalid_value(unexpected(v), name()));
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return fail(invalid_value(unexpected(v), name()));
        }
      } else {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
          return fail(invalid_value(unexpected(v), name()));
        }
      }
      return static_cast<T>(s);
    }
    return fail(invalid_type(v, name()));
  }
  static Json write(T v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view name() { return "a boolean"; }
  static ReadResult<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, name()));
    return v.get<bool>();
  }
  static Json write(bool v) { return Json(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view name() { return "a string"; }
  static ReadResult<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, name()));
    return v.get<std::string>();
  }
  static Json write(const std::string& v) { return Json(v); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Json> {
  static constexpr std::string_view name() { return "any value"; }
  static ReadResult<Json> read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view name() { return "a sequence"; }
  static ReadResult<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, name()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto item = Codec<T>::read(e);
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
};

// A map keyed by text: written with keys in ascending byte order, read into an ordered map.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view name() { return "a map"; }
  static ReadResult<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, name()));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      auto item = Codec<T>::read(e);
      if (!item) return fail(item.error());
      out.insert_or_assign(k, std::move(*item));
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::write(e);
    return out;
  }
};

enum class Need {
  Required,  // a missing key fails the read
  Default,   // a missing key keeps the value the record is constructed with
};

enum class Write {
  Always,     // written on every write; an absent optional is written as null
  OmitEmpty,  // left out when the optional is absent or the list/map/text is empty
};

// How one member type is read and written, reached through an untyped pointer to the member. There
// is one per member type, shared by every field of that type in every table.
struct MemberCodec {
  // Reads the value into the member; an optional takes null as absent.
  ReadResult<void> (*read)(const Json& v, void* member);
  // The member's value; an absent optional is null.
  Json (*write)(const void* member);
  // An absent optional, or an empty list, map or text.
  bool (*empty)(const void* member);
  // Sets an optional to absent for a missing key; null for other types, which keep their value.
  void (*clear)(void* member);
};

namespace detail {

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
struct MemberOps {
  static ReadResult<void> read(const Json& v, void* member) {
    auto got = Codec<T>::read(v);
    if (!got) return fail(std::move(got.error()));
    *static_cast<T*>(member) = std::move(*got);
    return {};
  }
  static Json write(const void* member) { return Codec<T>::write(*static_cast<const T*>(member)); }
  static bool empty(const void* member) { return is_empty_value(*static_cast<const T*>(member)); }
  static constexpr MemberCodec kCodec{&read, &write, &empty, nullptr};
};

template <class U>
struct MemberOps<std::optional<U>> {
  using T = std::optional<U>;
  static ReadResult<void> read(const Json& v, void* member) {
    T& m = *static_cast<T*>(member);
    if (v.is_null()) {
      m = std::nullopt;
      return {};
    }
    auto got = Codec<U>::read(v);
    if (!got) return fail(std::move(got.error()));
    m = std::move(*got);
    return {};
  }
  static Json write(const void* member) {
    const T& m = *static_cast<const T*>(member);
    if (!m) return Json(nullptr);
    return Codec<U>::write(*m);
  }
  static bool empty(const void* member) { return !static_cast<const T*>(member)->has_value(); }
  static void clear(void* member) { *static_cast<T*>(member) = std::nullopt; }
  static constexpr MemberCodec kCodec{&read, &write, &empty, &clear};
};

}  // namespace detail

// One field of a record table: its key, where the member sits and how its type is read and written.
struct Field {
  std::string key;
  std::size_t offset = 0;
  const MemberCodec* codec = nullptr;
  bool required = true;
  Write write = Write::Always;
  // A flattened member takes every key that names no other field, as one object, and writes its
  // keys into the record's own object.
  bool flatten = false;
};

// A field of a record member. An std::optional member is never required: a missing key or null
// reads as absent. Other members are required unless need is Default.
template <class R, class T>
Field field(std::string key, T R::*member, Need need = Need::Required, Write write = Write::Always) {
  Field f;
  f.key = std::move(key);
  f.offset = memberslot::offset_of(member);
  f.codec = &detail::MemberOps<T>::kCodec;
  f.required = !memberslot::IsOptional<T>::value && need == Need::Required;
  f.write = write;
  return f;
}

// A member whose keys sit in the record's own object (read from the keys no other field names).
// A record with a flattened member reads only from an object, so give its table positional=false.
template <class R, class T>
Field flatten(T R::*member) {
  Field f;
  f.offset = memberslot::offset_of(member);
  f.codec = &detail::MemberOps<T>::kCodec;
  f.required = false;
  f.flatten = true;
  return f;
}

// The untyped body of a record table; Table<R> gives it the record's type.
class TableCore {
 public:
  TableCore(std::string record_name, std::vector<Field> fields, bool positional);

  const std::string& name() const { return name_; }

  // Reads v into the record that `record` points at, which holds the start values.
  ReadResult<void> read(const Json& v, void* record) const;
  Json write(const void* record) const;

 private:
  ReadResult<void> read_object(const Json& v, void* record) const;
  ReadResult<void> read_array(const Json& v, void* record) const;

  std::string name_;
  std::string length_text_;
  std::vector<Field> fields_;
  bool positional_;
  bool flattened_ = false;
};

// A record's table: its reader name ("struct SpawnReq") and its fields in declaration order.
template <class R>
class Table : private TableCore {
 public:
  Table(std::string record_name, std::vector<Field> fields, bool positional = true)
      : TableCore(std::move(record_name), std::move(fields), positional) {}

  using TableCore::name;

  ReadResult<R> read(const Json& v, R start = R{}) const {
    if (auto ok = TableCore::read(v, &start); !ok) return fail(std::move(ok.error()));
    return start;
  }

  Json write(const R& r) const { return TableCore::write(&r); }
};

// A closed set of records told apart by a tag key inside the same object: {"role":"viewer"} or
// {"role":"busy_controlled","by":"x"}. The tag holds the variant's name, or its index as an
// integer; the variant's own fields are read from the same object, and other keys are passed over.
// V is a std::variant whose alternatives are records with a table() (an empty one for a variant
// without fields), listed in the order of names.
template <class V>
class TaggedTable {
 public:
  TaggedTable(std::string enum_name, std::string tag, std::vector<std::string_view> names)
      : name_("internally tagged enum " + std::move(enum_name)),
        tag_(std::move(tag)),
        names_(std::move(names)) {}

  const std::string& name() const { return name_; }

  ReadResult<V> read(const Json& v) const {
    if (!v.is_object()) return fail(invalid_type(v, name_));
    auto it = v.find(tag_);
    if (it == v.end()) return fail(missing_field(tag_));
    const Json& t = *it;
    size_t index = names_.size();
    if (t.is_string()) {
      const auto& s = t.get_ref<const std::string&>();
      for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == s) index = i;
      }
      if (index == names_.size()) return fail(unknown_variant(s, names_));
    } else if (t.is_number_unsigned()) {
      auto n = t.get<uint64_t>();
      if (n >= names_.size()) {
        return fail(invalid_value(unexpected(t), "variant index 0 <= i < " + std::to_string(names_.size())));
      }
      index = static_cast<size_t>(n);
    } else {
      return fail(invalid_type(t, "variant identifier"));
    }
    return read_alt(index, v, std::make_index_sequence<std::variant_size_v<V>>{});
  }

  Json write(const V& v) const {
    Json obj = Json::object();
    obj[tag_] = std::string(names_[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          Json own = A::table().write(alt);
          for (auto& [k, e] : own.items()) obj[k] = std::move(e);
        },
        v);
    return obj;
  }

 private:
  template <size_t... I>
  ReadResult<V> read_alt(size_t index, const Json& obj, std::index_sequence<I...>) const {
    ReadResult<V> out = fail(ReadError{"no variant"});
    ((index == I ? (void)(out = read_one<I>(obj)) : void()), ...);
    return out;
  }
  template <size_t I>
  ReadResult<V> read_one(const Json& obj) const {
    using A = std::variant_alternative_t<I, V>;
    auto got = A::table().read(obj);
    if (!got) return fail(got.error());
    return V(std::in_place_index<I>, std::move(*got));
  }

  std::string name_;
  std::string tag_;
  std::vector<std::string_view> names_;
};

// A closed set of names, written as the name alone. Read from the name, or from an object with
// exactly that one key and null as its value. E must number its values 0, 1, ... in the order of
// Names; a Codec specialisation derives from this with the enum's names.
template <class E, const auto& Names>
struct NameCodec {
  static constexpr std::string_view name() { return "string or map"; }
  static ReadResult<E> read(const Json& v) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
      auto it = v.begin();
      auto e = by_name(it.key());
      if (!e) return e;
      if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
      return e;
    }
    return fail(invalid_type(v, "string or map"));
  }
  static Json write(E e) { return Json(std::string(Names[static_cast<size_t>(e)])); }

 private:
  static ReadResult<E> by_name(const std::string& s) {
    for (size_t i = 0; i < std::size(Names); ++i) {
      if (Names[i] == s) return static_cast<E>(i);
    }
    return fail(unknown_variant(s, Names));
  }
};

// Records (and tagged sets) with a static table() read and write through it.
template <class R>
struct Codec<R, std::void_t<decltype(R::table())>> {
  static std::string_view name() { return R::table().name(); }
  static ReadResult<R> read(const Json& v) { return R::table().read(v); }
  static Json write(const R& r) { return R::table().write(r); }
};

// Reads a record from a JSON value through its table.
template <class R>
ReadResult<R> from_json(const Json& v) {
  return Codec<R>::read(v);
}

template <class R>
Json to_json(const R& r) {
  return Codec<R>::write(r);
}

// Reads JSON text as R; a repeated key keeps its last value, as in every payload.
template <class R>
ReadResult<R> from_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return Codec<R>::read(*v);
}

// Reads JSON text as R and refuses a key that repeats one of the fields of a record being read
// ("duplicate field `k`"), at any depth; repeats of other keys keep their last value.
template <class R>
ReadResult<R> from_text_unique(std::string_view text) {
  auto t = detail::parse_tracking(text);
  if (!t) return fail(t.error());
  detail::RepeatScope scope(t->repeats);
  return Codec<R>::read(t->value);
}

}  // namespace zor::fields
