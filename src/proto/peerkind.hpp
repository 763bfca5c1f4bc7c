// PeerKind: what sort of endpoint a peer is; its text form is stored in the endpoint's record.
// Plain value; safe to copy between threads. There is deliberately no parser from text.
#pragma once

#include <string>

namespace zor::peerkind {

class PeerKind {
 public:
  enum class Tag { ReadyAgent, LiveAgent, Psyche, Worker, Node, PresenceChannel, Shell, Other };

  static PeerKind ready_agent() { return PeerKind(Tag::ReadyAgent); }
  static PeerKind live_agent() { return PeerKind(Tag::LiveAgent); }
  static PeerKind psyche() { return PeerKind(Tag::Psyche); }
  static PeerKind worker() { return PeerKind(Tag::Worker); }
  static PeerKind node() { return PeerKind(Tag::Node); }
  static PeerKind presence_channel() { return PeerKind(Tag::PresenceChannel); }
  static PeerKind shell(std::string name) { return PeerKind(Tag::Shell, std::move(name)); }
  static PeerKind other(std::string text) { return PeerKind(Tag::Other, std::move(text)); }

  Tag tag() const { return tag_; }
  // The shell's name or the carried text; empty for the fixed kinds.
  const std::string& text() const { return text_; }
  std::string to_text() const;

  friend bool operator==(const PeerKind&, const PeerKind&) = default;

 private:
  explicit PeerKind(Tag t, std::string text = {}) : tag_(t), text_(std::move(text)) {}
  Tag tag_;
  std::string text_;
};

}  // namespace zor::peerkind
