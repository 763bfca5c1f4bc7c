// An adapter's manifest (`manifest.toml`) as plain records: one struct per table with its fields in
// declaration order (= key order), the ten enumerations with their spellings, and the checks that
// make a read manifest usable. Manifests are values: copy them whole, share them read-only. Any
// thread may parse, validate or write one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "runtime/tomlread.hpp"
#include "runtime/tomltree.hpp"

namespace zor::manifest {

enum class AdapterKind : uint8_t { Harness, Shell };
enum class EnvDirection : uint8_t { Inject, Read };
enum class HistoryStrategy : uint8_t { Fetcher, LocateNormalize, Native };
enum class SessionIdSource : uint8_t { PostSpawn, UuidInject };
enum class UpdateAvenue : uint8_t { Delegated, FilePull, GhRelease };
enum class Broadcast : uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : uint8_t { Http, Stdin, Relay };
enum class ShellApproval : uint8_t { None, Remembered, Always };
enum class OverCap : uint8_t { Reject, Approve };
enum class InjectMethod : uint8_t { Pty, Hook, Relay, Http };

// How consent-floor messages print these values: "None", "Remembered", "Always"; "Reject",
// "Approve".
std::string_view display_name(ShellApproval a);
std::string_view display_name(OverCap o);

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  // Stored and written back; nothing compares it.
  std::string min_zor_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;
  bool operator==(const Adapter&) const = default;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

// The command one session role runs; `command` and `cwd` are templates with keys in braces.
struct SessionRole {
  std::string command;
  std::optional<std::string> cwd;
  // Name of a variable the child receives set to "1".
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;
  bool operator==(const SessionRole&) const = default;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // The present roles in the fixed order self, resume, psyche_init, psyche_resume, echo_commune,
  // signoff, notif, each with its key text; the pointers live as long as this Session.
  std::vector<std::pair<std::string_view, const SessionRole*>> roles() const;
  // True when both directories and all seven roles are absent.
  bool is_empty() const { return *this == Session{}; }
  bool operator==(const Session&) const = default;
};

struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
  bool operator==(const EnvVar&) const = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  bool operator==(const History&) const = default;
};

struct Digest {
  std::string extractor;
  std::optional<std::string> source;
  std::optional<uint64_t> window_turns;
  std::optional<uint64_t> arg_truncation;
  // Three states: absent, false, true.
  std::optional<bool> sprint_collapse;
  bool operator==(const Digest&) const = default;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  bool operator==(const Inject&) const = default;
};

struct IdleTranslationBinary {
  std::string path;
  bool operator==(const IdleTranslationBinary&) const = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;
  bool operator==(const Identity&) const = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  // The key of adapter content signing.
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;
  bool operator==(const Update&) const = default;
};

struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  // Only allowed with a gated approval: a class key only scopes a grant.
  std::optional<std::string> class_key;
  bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
  std::vector<std::string> types;
  bool operator==(const Sensory&) const = default;
};

struct Drive {
  std::vector<std::string> types;
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  // A label describing an enabled tunnel's wire.
  std::optional<std::string> protocol;
  bool operator==(const Tunnel&) const = default;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  bool operator==(const Shell&) const = default;
};

struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

// "manifest parse error: {}" | "manifest invalid: {}" | "unknown adapter profile '{}'".
class ManifestError {
 public:
  enum class Kind { Parse, Invalid, UnknownProfile };

  static ManifestError parse(std::string reader_error) { return {Kind::Parse, std::move(reader_error)}; }
  static ManifestError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static ManifestError unknown_profile(std::string name) { return {Kind::UnknownProfile, std::move(name)}; }

  Kind kind() const { return kind_; }
  // The reader's error text, the rule's message or the profile name.
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const ManifestError&) const = default;

 private:
  ManifestError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  // The table "message-idle-translation-binary".
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  // Shipped profiles by name, each held as the TOML value written under it.
  std::map<std::string, tomltree::Value> profiles;
  tomltree::Table strings;
  std::vector<Hint> hints;

  // Reads manifest text and validates it: a read failure is Parse (with its line and column), a
  // rule failure is Invalid.
  static tl::expected<Manifest, ManifestError> parse(std::string_view text);
  // The first failing rule, in the fixed order, as Invalid; changes nothing.
  tl::expected<void, ManifestError> validate() const;
  // The manifest as a value tree, leaving out what readers give back by default. Fails only for a
  // 64-bit count above the largest TOML integer ("u64 value was too large").
  tomlread::WriteResult<tomltree::Value> to_toml_value() const;

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest from a value tree on either path, without validating it. The text path expects
// a tree that tomltree::parse built.
tomlread::ReadResult<Manifest> read_manifest(const tomltree::Value& v, tomlread::Path p);

}  // namespace zor::manifest

namespace zor::tomlread {

template <>
struct EnumSpec<manifest::AdapterKind> {
  static constexpr std::string_view type_text = "enum AdapterKind";
  static constexpr std::array<std::string_view, 2> names = {"harness", "shell"};
};
template <>
struct EnumSpec<manifest::EnvDirection> {
  static constexpr std::string_view type_text = "enum EnvDirection";
  static constexpr std::array<std::string_view, 2> names = {"inject", "read"};
};
template <>
struct EnumSpec<manifest::HistoryStrategy> {
  static constexpr std::string_view type_text = "enum HistoryStrategy";
  static constexpr std::array<std::string_view, 3> names = {"fetcher", "locate_normalize", "native"};
};
template <>
struct EnumSpec<manifest::SessionIdSource> {
  static constexpr std::string_view type_text = "enum SessionIdSource";
  static constexpr std::array<std::string_view, 2> names = {"post_spawn", "uuid_inject"};
};
template <>
struct EnumSpec<manifest::UpdateAvenue> {
  static constexpr std::string_view type_text = "enum UpdateAvenue";
  static constexpr std::array<std::string_view, 3> names = {"delegated", "file_pull", "gh_release"};
};
template <>
struct EnumSpec<manifest::Broadcast> {
  static constexpr std::string_view type_text = "";
  static constexpr std::array<std::string_view, 3> names = {"subnet", "same-node", "none"};
};
template <>
struct EnumSpec<manifest::CommandReceipt> {
  static constexpr std::string_view type_text = "";
  static constexpr std::array<std::string_view, 3> names = {"http", "stdin", "relay"};
};
template <>
struct EnumSpec<manifest::ShellApproval> {
  static constexpr std::string_view type_text = "enum ShellApproval";
  static constexpr std::array<std::string_view, 3> names = {"none", "remembered", "always"};
};
template <>
struct EnumSpec<manifest::OverCap> {
  static constexpr std::string_view type_text = "enum OverCap";
  static constexpr std::array<std::string_view, 2> names = {"reject", "approve"};
};
template <>
struct EnumSpec<manifest::InjectMethod> {
  static constexpr std::string_view type_text = "";
  static constexpr std::array<std::string_view, 4> names = {"pty", "hook", "relay", "http"};
};

}  // namespace zor::tomlread
