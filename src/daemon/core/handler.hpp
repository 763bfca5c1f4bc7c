// What a broker request handler gives back to its connection: success, an id for the connection
// to remember for its clean-up (a session, a stream, the presence subscription), or an error text
// that the dispatcher sends as one "error" envelope. Handlers run on their connection's thread and
// write their own replies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/base/connwriter.hpp"
#include "daemon/ipc/frame.hpp"

namespace zor::broker {

class Broker;

struct Handled {
  enum class Kind { Done, RememberSession, RememberStream, RememberPresence, Error };
  Kind kind = Kind::Done;
  uint64_t id = 0;
  std::string error;

  static Handled done() { return {}; }
  static Handled session(uint64_t id) { return {Kind::RememberSession, id, {}}; }
  static Handled stream(uint64_t id) { return {Kind::RememberStream, id, {}}; }
  static Handled presence() { return {Kind::RememberPresence, 0, {}}; }
  static Handled fail(std::string text) { return {Kind::Error, 0, std::move(text)}; }
};

// A request handler: the broker, the request (moved in) and the requesting client's writer.
using Handler = Handled (*)(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

}  // namespace zor::broker
