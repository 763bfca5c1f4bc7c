// IoError: the error of every stream, pipe, file, process and socket operation, as a kind plus a
// message text. Plain value; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace zor {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  AddrInUse,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  Other,
};

class IoError {
 public:
  IoError(IoKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The kind errno maps to, with the text "<strerror> (os error N)", optionally behind a context.
  static IoError from_errno(int err, std::string_view context = {});
  static IoError invalid_data(std::string message) { return {IoKind::InvalidData, std::move(message)}; }
  static IoError unexpected_eof() { return {IoKind::UnexpectedEof, "failed to fill whole buffer"}; }

  IoKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The errno this error came from, 0 when it was made by hand.
  int os_error() const { return os_error_; }

 private:
  IoKind kind_;
  std::string message_;
  int os_error_ = 0;
};

template <class T>
using IoResult = Expected<T, IoError>;

inline tl::unexpected<IoError> io_fail(IoError e) { return tl::unexpected<IoError>(std::move(e)); }
inline tl::unexpected<IoError> errno_fail(int err, std::string_view context = {}) {
  return tl::unexpected<IoError>(IoError::from_errno(err, context));
}

}  // namespace zor
