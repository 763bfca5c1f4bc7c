// Where a record member sits: the byte offset of a member inside its record, taken once from the
// member pointer, so that the record tables (JSON in proto/fields, TOML in runtime/tomlread) can
// hold one plain entry per field and reach the member through an untyped pointer. The codec of a
// member is chosen per member type, not per field. Any thread may use these; the blank record each
// type measures against is built once, on first use, and never destroyed (detached threads may
// still read records while the process runs its exit handlers).
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>

namespace zor::memberslot {

// A default-constructed R, built once. It also serves as the record's default values.
template <class R>
const R& blank() {
  static const R& r = *new R{};
  return r;
}

// The member's offset from the start of R, measured on the blank record rather than with offsetof,
// so records that are not standard-layout (members of library types that are not) measure soundly.
// The member must be declared in R itself: a member pointer into a base would give the offset
// inside the base.
template <class R, class T>
std::size_t offset_of(T R::*m) {
  const R& r = blank<R>();
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(r.*m)) - reinterpret_cast<const char*>(&r));
}

inline void* at(void* record, std::size_t offset) {
  return static_cast<char*>(record) + offset;
}

inline const void* at(const void* record, std::size_t offset) {
  return static_cast<const char*>(record) + offset;
}

// Whether a member type is an optional, which both readers treat as never required.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace zor::memberslot
