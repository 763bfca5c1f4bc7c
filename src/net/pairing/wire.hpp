// The pairing protocol's frames on one bidirectional stream: each frame is a u32 big-endian body
// length (1 to 65,536) and the body, a tag byte and the kind's fields. This side is the joiner: it
// encodes Hello, Spake1, Confirm and Abort and decodes all eight kinds. CeremonyError is the one
// error of framing and of the ceremony. Values and blocking stream calls; a stream half is used by
// one thread at a time, and one frame operation is in flight per stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "net/pairing/stream.hpp"
#include "platform/expected.hpp"
#include "store/roster.hpp"

namespace zor::pairing {

inline constexpr size_t kTagLen = 32;            // bytes of a confirmation MAC
inline constexpr size_t kTotpSeedLen = 20;       // bytes of a subnet's TOTP seed
inline constexpr uint32_t kMaxFrameLen = 65536;  // bytes of one body
inline constexpr uint32_t kMaxFieldLen = 65536;  // bytes of one length-prefixed field

using Tag = std::array<uint8_t, kTagLen>;
using Bytes = std::vector<uint8_t>;

// Abort reasons as the responder sends them; the joiner itself sends only kAbortConfirmFailed.
inline constexpr uint8_t kAbortBusy = 1;
inline constexpr uint8_t kAbortRateLimited = 2;  // detail: seconds to wait
inline constexpr uint8_t kAbortStepRejected = 3;
inline constexpr uint8_t kAbortUnknownSubnet = 4;
inline constexpr uint8_t kAbortResponderConfirmFailed = 5;
inline constexpr uint8_t kAbortConfirmFailed = 6;

class CeremonyError {
 public:
  enum class Kind { Transport, Protocol, Busy, StepRejected, UnknownSubnet, ConfirmFailed };

  static CeremonyError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static CeremonyError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static CeremonyError busy(std::optional<uint64_t> retry_after_secs) {
    CeremonyError e(Kind::Busy, {});
    e.retry_after_secs_ = retry_after_secs;
    return e;
  }
  static CeremonyError step_rejected() { return {Kind::StepRejected, {}}; }
  static CeremonyError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet)}; }
  static CeremonyError confirm_failed(std::optional<std::string> text = std::nullopt) {
    CeremonyError e(Kind::ConfirmFailed, text.value_or(""));
    e.has_text_ = text.has_value();
    return e;
  }

  Kind kind() const { return kind_; }
  // Transport and Protocol: the whole message; UnknownSubnet: the subnet asked for; ConfirmFailed:
  // the SPAKE2 failure's text when there was one (see confirm_text).
  const std::string& text() const { return text_; }
  std::optional<std::string> confirm_text() const {
    return has_text_ ? std::optional<std::string>(text_) : std::nullopt;
  }
  std::optional<uint64_t> retry_after_secs() const { return retry_after_secs_; }
  // Transport and Protocol give their text; the others a short line for diagnostics (the pairing
  // host reports them by kind, with texts of its own).
  std::string message() const;

  friend bool operator==(const CeremonyError&, const CeremonyError&) = default;

 private:
  CeremonyError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  bool has_text_ = false;
  std::optional<uint64_t> retry_after_secs_;
};

template <class T>
using CeremonyResult = Expected<T, CeremonyError>;

struct Intro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const Intro&, const Intro&) = default;
};

struct PairFrame {
  struct Hello {
    std::string subnet;
    uint64_t step = 0;
    std::optional<Intro> intro;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Announce {
    uint64_t announce = 0;
    friend bool operator==(const Announce&, const Announce&) = default;
  };
  struct Spake1 {
    Bytes msg;
    friend bool operator==(const Spake1&, const Spake1&) = default;
  };
  struct Spake2 {
    Bytes msg;
    Tag tag{};
    friend bool operator==(const Spake2&, const Spake2&) = default;
  };
  struct Confirm {
    Tag tag{};
    friend bool operator==(const Confirm&, const Confirm&) = default;
  };
  struct Done {
    bool ok = false;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Rows carry an empty subnet: the ceremony fills in the subnet it paired for.
  struct Seed {
    std::array<uint8_t, kTotpSeedLen> seed{};
    uint64_t epoch = 0;
    std::vector<roster::RosterEntry> roster;
    std::vector<roster::Tombstone> tombstones;
    friend bool operator==(const Seed&, const Seed&) = default;
  };
  struct Abort {
    uint8_t reason = 0;
    uint64_t detail = 0;
    friend bool operator==(const Abort&, const Abort&) = default;
  };

  // Declaration order, not wire order: on the wire Abort is tag 0 and Hello to Seed are 1 to 7.
  using Body = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;
  Body body;

  // Bytes after a frame's last field are ignored.
  static CeremonyResult<PairFrame> decode(std::span<const uint8_t> body);
  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
  std::string_view name() const;

  friend bool operator==(const PairFrame&, const PairFrame&) = default;
};

// The joiner's bodies. The 65,536-byte limits are the reader's alone.
Bytes encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
Bytes encode_spake1(std::span<const uint8_t> msg);
Bytes encode_confirm(const Tag& tag);
Bytes encode_abort(uint8_t reason, uint64_t detail);

// Protocol "expected {}, got {}" with the awaited kind and the received one's name.
CeremonyError unexpected_frame(std::string_view expected, const PairFrame& got);

// Reads one whole frame; a length out of range is refused before any body byte is read.
CeremonyResult<PairFrame> read_pair_frame(RecvStream& recv);
// Writes the length and the body; finishing the direction is the caller's step.
CeremonyResult<void> write_pair_frame(SendStream& send, std::span<const uint8_t> body);
// Writes an Abort and then finishes the sending direction (a failed finish is ignored); when the
// write fails, the stream is left unfinished.
CeremonyResult<void> send_abort(SendStream& send, uint8_t reason, uint64_t detail);

}  // namespace zor::pairing
