/*
 * Renders a PeerKind as text: a fixed word for six kinds, the carried text for Shell (prefixed)
 * and Other.
 */
#include "proto/peerkind.hpp"

namespace zor::peerkind {

std::string PeerKind::to_text() const {
  switch (tag_) {
    case Tag::ReadyAgent:
      return "ready_agent";
    case Tag::LiveAgent:
      return "live_agent";
    case Tag::Psyche:
      return "psyche";
    case Tag::Worker:
      return "worker";
    case Tag::Node:
      return "zor_node";
    case Tag::PresenceChannel:
      return "presence_channel";
    case Tag::Shell:
      return "shell:" + text_;
    case Tag::Other:
      // other("worker") gives the same text as worker(), though the two compare unequal.
      return text_;
  }
  return text_;
}

}  // namespace zor::peerkind
