/*
 * Turns adapter manifest text into typed records, checks the rules that span several fields, and
 * writes records back out as a value tree. Parsing goes from text to tree, from tree to Manifest
 * through the tables in zor::tomlread, and then through validate(); a failed step ends it. Those
 * tables are built on first use and shared by reader and writer, so a new struct field needs an
 * entry there too. Reading from a tree and writing do not validate, so a caller on those routes
 * must call validate() itself where the rules matter.
 */
#include "runtime/manifest.hpp"

#include <fmt/format.h>

#include "proto/unicode.hpp"

namespace zor::manifest {

// These capitalised names are for messages. The spelling in a manifest is the lower-case one in
// EnumSpec, so "Remembered" here is "remembered" there and the two must not be swapped.
std::string_view display_name(ShellApproval a) {
  switch (a) {
    case ShellApproval::None:
      return "None";
    case ShellApproval::Remembered:
      return "Remembered";
    case ShellApproval::Always:
      return "Always";
  }
  // Reached only by a value outside the enumeration. With no default case above, a compiler that
  // has switch warnings on can point out a new enumerator that lacks its name.
  return "";
}

// Everything but Reject prints as "Approve", so a third enumerator would need a branch of its own.
std::string_view display_name(OverCap o) {
  return o == OverCap::Reject ? "Reject" : "Approve";
}

// Copies no role: each entry points into this Session. Calling it on a temporary, or resetting or
// destroying a role afterwards, leaves the pointers dangling. The names are string literals and
// stay valid regardless.
std::vector<std::pair<std::string_view, const SessionRole*>> Session::roles() const {
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  auto add = [&](std::string_view name, const std::optional<SessionRole>& role) {
    if (role) out.emplace_back(name, &*role);
  };
  // Each name equals the key of the same member in the Session table below. A new role has to be
  // added in both places, or it would be read and written but missing from this list.
  add("self", self);
  add("resume", resume);
  add("psyche_init", psyche_init);
  add("psyche_resume", psyche_resume);
  add("echo_commune", echo_commune);
  add("signoff", signoff);
  add("notif", notif);
  return out;
}

// Parse and Invalid put a prefix before a finished text, while UnknownProfile builds its sentence
// around the bare profile name held in detail_.
std::string ManifestError::message() const {
  switch (kind_) {
    case Kind::Parse:
      return "manifest parse error: " + detail_;
    case Kind::Invalid:
      return "manifest invalid: " + detail_;
    case Kind::UnknownProfile:
      return fmt::format("unknown adapter profile '{}'", detail_);
  }
  // Fallback for a kind outside the three enumerators: the detail without a prefix.
  return detail_;
}

// Rules run from top to bottom and the first failure returns, so a manifest with several mistakes
// reports one at a time. Moving a rule changes which message such a manifest gives. Later rules
// also lean on earlier ones, as the comments below note.
tl::expected<void, ManifestError> Manifest::validate() const {
  auto invalid = [](std::string m) { return tl::unexpected(ManifestError::invalid(std::move(m))); };
  const std::string& name = adapter.name;

  // Blank means empty after trimming Unicode White_Space, so a name of two spaces or a lone U+3000
  // fails as well. It comes first because the messages that follow quote the name.
  if (unicode::is_blank(name)) return invalid("adapter.name must not be empty");
  if (unicode::is_blank(adapter.version))
    return invalid(fmt::format("adapter '{}': version must not be empty", name));
  // A missing `kind` reads as harness, so a manifest that has a [shell] table but forgot `kind`
  // ends up here; hence the hint in the message.
  if (adapter.kind == AdapterKind::Harness && shell) {
    return invalid(
        fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
  }
  // Past this check, shell is present exactly when the kind is Shell, so the rules below need only
  // test shell.
  if (adapter.kind == AdapterKind::Shell && !shell) {
    return invalid(fmt::format("shell adapter '{}' is missing its [shell] section", name));
  }
  if (shell) {
    // An enabled tunnel without a label passes, and so does a disabled one without a label; only a
    // label on a disabled tunnel is refused.
    if (shell->tunnel.protocol && !shell->tunnel.enable) {
      return invalid(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled "
          "tunnel's opaque wire");
    }
    // The map iterates in key order, so with two faulty capabilities "a" and "b" the message names
    // "a", whatever their order in the text.
    for (const auto& [cap_name, cap] : shell->capabilities) {
      // Looks at the capability's own approval, not the shell-wide one. A capability with a
      // `class_key` and no `require_approval` fails even when the shell says "always", because its
      // own level defaults to None.
      if (cap.class_key && cap.require_approval == ShellApproval::None) {
        return invalid(
            fmt::format("[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                        "(remembered|always) \u2014 a "
                        "class key only scopes a grant",
                        cap_name));
      }
    }
  }
  if (history) {
    // Tests presence only: `fetcher = ""` satisfies this rule. The native strategy has no rule
    // here, and keys that belong to another strategy are not refused.
    if (history->strategy == HistoryStrategy::Fetcher && !history->fetcher) {
      return invalid("[history] strategy = \"fetcher\" requires `fetcher`");
    }
    // Either key missing is enough to fail, and the message names both without telling which one
    // is absent.
    if (history->strategy == HistoryStrategy::LocateNormalize &&
        (!history->locate_template || !history->normalize_command)) {
      return invalid(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
    }
  }
  if (digest) {
    if (unicode::is_blank(digest->extractor))
      return invalid("[digest] requires a non-empty `extractor` command");
    // The fallback looks at `locate_template` alone, not at the strategy: a history with strategy
    // "native" that carries a template still lets a digest omit `source`. The test of history
    // comes first because it guards the dereference.
    if (!digest->source && !(history && history->locate_template)) {
      return invalid(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
          "adapter pushes via `api digest-entry` and declares no [digest])");
    }
    // An absent window passes and an explicit 0 fails; the first half of the condition keeps the
    // empty optional from being read.
    if (digest->window_turns && *digest->window_turns == 0) {
      return invalid("[digest] `window_turns` must be greater than 0");
    }
  }
  // An absent table passes. A present one can still hold a blank path, since the reader demands
  // the key but this is where its content is checked.
  if (message_idle_translation_binary && unicode::is_blank(message_idle_translation_binary->path)) {
    return invalid(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
        "translation "
        "binary)");
  }
  // Only injected variables need a value. An empty string counts as one, so `value = ""` passes,
  // while a "read" entry may leave it out.
  for (const auto& [var, e] : env) {
    if (e.direction == EnvDirection::Inject && !e.value) {
      return invalid(fmt::format("[env.{}] direction = \"inject\" requires a `value`", var));
    }
  }
  // Each avenue checks the keys it cannot do without; keys meant for another avenue are ignored,
  // so `repo` beside "delegated" is no error. A new avenue without a case here would pass
  // unchecked.
  if (update) {
    switch (update->avenue) {
      case UpdateAvenue::Delegated:
        if (!update->command) return invalid("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::FilePull:
        if (!update->repo) return invalid("[update] avenue = \"file_pull\" requires `repo`");
        // Tested after `repo`, so a file_pull table that lacks both is told about `repo` first.
        if (!update->signing_key) {
          return invalid("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      case UpdateAvenue::GhRelease:
        if (!update->repo) {
          return invalid(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
              "updates)");
        }
        break;
    }
  }
  return {};
}

}  // namespace zor::manifest

// One description per table serves both reading paths and the writer. Keys are listed in
// declaration order, which is also the array form's order; the write rule of each key is chosen so
// that whatever it leaves out is exactly what the reader gives back for a missing key.
namespace zor::tomlread {

using namespace zor::manifest;

// Declares the specialization for every record type ahead of the get() bodies. An explicit
// specialization must be declared before anything instantiates the template for that type, and the
// tables nest: Manifest holds Shell, which holds ShellCapability. A new record type needs a line
// in this list and a get() below.
#define ZOR_RECORD(R)              \
  template <>                      \
  struct RecordSpec<R> {           \
    static const Record<R>& get(); \
  };
ZOR_RECORD(Adapter)
ZOR_RECORD(Hook)
ZOR_RECORD(SessionRole)
ZOR_RECORD(Session)
ZOR_RECORD(EnvVar)
ZOR_RECORD(History)
ZOR_RECORD(Digest)
ZOR_RECORD(Inject)
ZOR_RECORD(IdleTranslationBinary)
ZOR_RECORD(Identity)
ZOR_RECORD(Update)
ZOR_RECORD(ShellCapability)
ZOR_RECORD(Sensory)
ZOR_RECORD(Drive)
ZOR_RECORD(Tunnel)
ZOR_RECORD(Shell)
ZOR_RECORD(Hint)
ZOR_RECORD(Manifest)
#undef ZOR_RECORD

namespace {
// Short names that keep the tables readable: the first two say what a missing key means to the
// reader, the last three when the writer puts a key out. Entries that give neither rule are all
// std::optional members.
constexpr Need kReq = Need::Required;
constexpr Need kDef = Need::Default;
constexpr Write kAll = Write::Always;
// Fits lists and maps whose default is empty; on a member with a non-empty default, leaving it out
// would change the value on the next read.
constexpr Write kEmpty = Write::OmitEmpty;
constexpr Write kDflt = Write::OmitDefault;
}  // namespace

// Three keys are required. `kind` may be missing on reading but is always written, so a harness
// manifest that left it out gains the key when written back.
const Record<Adapter>& RecordSpec<Adapter>::get() {
  // The function-local static is initialised once, even when several threads make the first call
  // together. The object is allocated and never destroyed, so the reference stays usable until the
  // process ends, static destruction included. The other get() functions do the same.
  static const auto& r = *new Record<Adapter>("Adapter",
                                 {
                                     field("name", &Adapter::name, kReq),
                                     field("kind", &Adapter::kind, kDef, kAll),
                                     field("version", &Adapter::version, kReq),
                                     field("min_zor_core_version", &Adapter::min_zor_core_version, kReq),
                                     field("hostable_types", &Adapter::hostable_types, kDef, kEmpty),
                                     field("shortcut_basename", &Adapter::shortcut_basename),
                                     field("host_binaries", &Adapter::host_binaries, kDef, kEmpty),
                                 });
  return r;
}

// Since entry order is also the array form's order, putting a new key between two existing ones
// shifts the positions of those after it.
const Record<Hook>& RecordSpec<Hook>::get() {
  static const auto& r = *new Record<Hook>("Hook", {
                                          field("fires", &Hook::fires, kReq),
                                          field("reads", &Hook::reads, kDef, kEmpty),
                                          field("can_inject", &Hook::can_inject, kDef, kAll),
                                      });
  return r;
}

const Record<SessionRole>& RecordSpec<SessionRole>::get() {
  static const auto& r = *new Record<SessionRole>("SessionRole",
                                     {
                                         field("command", &SessionRole::command, kReq),
                                         field("cwd", &SessionRole::cwd),
                                         field("recursion_guard_env", &SessionRole::recursion_guard_env),
                                         field("detach", &SessionRole::detach, kDef, kAll),
                                         field("env_remove", &SessionRole::env_remove, kDef, kEmpty),
                                         field("keys", &SessionRole::keys, kDef, kEmpty),
                                     });
  return r;
}

// Every key is optional, so an empty table reads the same as a missing one. Manifest::session is a
// plain member for that reason.
const Record<Session>& RecordSpec<Session>::get() {
  static const auto& r = *new Record<Session>("Session", {
                                                field("commune_dir", &Session::commune_dir),
                                                field("signoff_dir", &Session::signoff_dir),
                                                field("self", &Session::self),
                                                field("resume", &Session::resume),
                                                field("psyche_init", &Session::psyche_init),
                                                field("psyche_resume", &Session::psyche_resume),
                                                field("echo_commune", &Session::echo_commune),
                                                field("signoff", &Session::signoff),
                                                field("notif", &Session::notif),
                                            });
  return r;
}

// `direction` is required even though the struct defaults to Inject; that default shows only in
// records built in code.
const Record<EnvVar>& RecordSpec<EnvVar>::get() {
  static const auto& r = *new Record<EnvVar>("EnvVar", {
                                              field("direction", &EnvVar::direction, kReq),
                                              field("value", &EnvVar::value),
                                              field("channel", &EnvVar::channel),
                                          });
  return r;
}

const Record<History>& RecordSpec<History>::get() {
  static const auto& r = *new Record<History>("History", {
                                                field("strategy", &History::strategy, kReq),
                                                field("fetcher", &History::fetcher),
                                                field("locate_template", &History::locate_template),
                                                field("normalize_command", &History::normalize_command),
                                            });
  return r;
}

// The reader takes a `window_turns` of 0; validate() is what refuses it. Both 64-bit counts here
// can make a write fail when they exceed 9223372036854775807.
const Record<Digest>& RecordSpec<Digest>::get() {
  static const auto& r = *new Record<Digest>("Digest", {
                                              field("extractor", &Digest::extractor, kReq),
                                              field("source", &Digest::source),
                                              field("window_turns", &Digest::window_turns),
                                              field("arg_truncation", &Digest::arg_truncation),
                                              field("sprint_collapse", &Digest::sprint_collapse),
                                          });
  return r;
}

const Record<Inject>& RecordSpec<Inject>::get() {
  static const auto& r = *new Record<Inject>("Inject", {
                                              field("activity", &Inject::activity, kDef, kEmpty),
                                              field("idle", &Inject::idle, kDef, kEmpty),
                                          });
  return r;
}

const Record<IdleTranslationBinary>& RecordSpec<IdleTranslationBinary>::get() {
  static const auto& r = *new Record<IdleTranslationBinary>("IdleTranslationBinary",
                                               {field("path", &IdleTranslationBinary::path, kReq)});
  return r;
}

const Record<Identity>& RecordSpec<Identity>::get() {
  static const auto& r = *new Record<Identity>("Identity",
                                  {
                                      field("session_id_source", &Identity::session_id_source, kReq),
                                      field("parent_ancestor_name", &Identity::parent_ancestor_name),
                                  });
  return r;
}

// The reader accepts any mix of keys beside `avenue`; which of them an avenue needs is settled in
// validate().
const Record<Update>& RecordSpec<Update>::get() {
  static const auto& r = *new Record<Update>("Update", {
                                              field("avenue", &Update::avenue, kReq),
                                              field("command", &Update::command),
                                              field("repo", &Update::repo),
                                              field("path_regex", &Update::path_regex),
                                              field("asset", &Update::asset),
                                              field("signing_key", &Update::signing_key),
                                              field("self_verifies", &Update::self_verifies, kDef, kAll),
                                              field("version_check", &Update::version_check, kDef, kAll),
                                              field("uninstall", &Update::uninstall),
                                          });
  return r;
}

// An approval of None is left out on writing and a missing key reads as None, so the value
// survives the round trip.
const Record<ShellCapability>& RecordSpec<ShellCapability>::get() {
  static const auto& r = *new Record<ShellCapability>(
      "ShellCapability", {
                             field("args", &ShellCapability::args, kDef, kEmpty),
                             field("require_approval", &ShellCapability::require_approval, kDef, kDflt),
                             field("class_key", &ShellCapability::class_key),
                         });
  return r;
}

// With no types the record equals its default, and Shell then leaves out the whole table rather
// than writing an empty one.
const Record<Sensory>& RecordSpec<Sensory>::get() {
  static const auto& r = *new Record<Sensory>("Sensory", {field("types", &Sensory::types, kDef, kEmpty)});
  return r;
}

const Record<Drive>& RecordSpec<Drive>::get() {
  static const auto& r = *new Record<Drive>("Drive", {field("types", &Drive::types, kDef, kEmpty)});
  return r;
}

// `enable` is written whenever the table is, but Shell omits a tunnel that equals the default, so
// `enable = false` appears only next to a label.
const Record<Tunnel>& RecordSpec<Tunnel>::get() {
  static const auto& r = *new Record<Tunnel>("Tunnel", {
                                              field("enable", &Tunnel::enable, kDef, kAll),
                                              field("protocol", &Tunnel::protocol),
                                          });
  return r;
}

// Only `spawn` is required. The three nested tables are plain members compared with their
// defaults, unlike the optional tables of Manifest, so code can read shell->tunnel without a
// presence test.
const Record<Shell>& RecordSpec<Shell>::get() {
  static const auto& r = *new Record<Shell>("Shell", {
                                            field("spawn", &Shell::spawn, kReq),
                                            field("ephemeral", &Shell::ephemeral, kDef, kAll),
                                            field("broadcast", &Shell::broadcast),
                                            field("command_receipt", &Shell::command_receipt),
                                            field("pre_close", &Shell::pre_close),
                                            field("close_timeout_ms", &Shell::close_timeout_ms),
                                            field("persistent", &Shell::persistent, kDef, kAll),
                                            field("wake_command", &Shell::wake_command),
                                            field("can_shutdown", &Shell::can_shutdown, kDef, kAll),
                                            field("require_approval", &Shell::require_approval, kDef, kDflt),
                                            field("max_instances_per_owner", &Shell::max_instances_per_owner),
                                            field("over_cap", &Shell::over_cap, kDef, kDflt),
                                            field("capabilities", &Shell::capabilities, kDef, kEmpty),
                                            field("sensory", &Shell::sensory, kDef, kDflt),
                                            field("drive", &Shell::drive, kDef, kDflt),
                                            field("tunnel", &Shell::tunnel, kDef, kDflt),
                                        });
  return r;
}

const Record<Hint>& RecordSpec<Hint>::get() {
  static const auto& r = *new Record<Hint>("Hint", {
                                          field("keywords", &Hint::keywords, kDef, kEmpty),
                                          field("text", &Hint::text, kReq),
                                          field("regex", &Hint::regex, kDef, kAll),
                                      });
  return r;
}

// Only `adapter` is required, so the smallest readable manifest is that table with its three
// required keys. The key message-idle-translation-binary is spelled with hyphens, unlike its
// member, and must match the text in the file.
const Record<Manifest>& RecordSpec<Manifest>::get() {
  static const auto& r = *new Record<Manifest>(
      "Manifest", {
                      field("adapter", &Manifest::adapter, kReq),
                      field("hooks", &Manifest::hooks, kDef, kEmpty),
                      field("session", &Manifest::session, kDef, kDflt),
                      field("env", &Manifest::env, kDef, kEmpty),
                      field("history", &Manifest::history),
                      field("digest", &Manifest::digest),
                      field("inject", &Manifest::inject),
                      field("message-idle-translation-binary", &Manifest::message_idle_translation_binary),
                      field("identity", &Manifest::identity),
                      field("update", &Manifest::update),
                      field("shell", &Manifest::shell),
                      field("profiles", &Manifest::profiles, kDef, kEmpty),
                      field("strings", &Manifest::strings, kDef, kEmpty),
                      field("hints", &Manifest::hints, kDef, kEmpty),
                  });
  return r;
}

}  // namespace zor::tomlread

namespace zor::manifest {

// Both kinds of reading failure, bad TOML and a wrong or missing key, come back as Parse; only a
// broken rule comes back as Invalid.
tl::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto tree = tomltree::parse(text);
  // The error needs the original text to build its message, so the message is made here while text
  // is at hand.
  if (!tree) return tl::unexpected(ManifestError::parse(tree.error().message(text)));
  auto m = read_manifest(*tree, tomlread::Path::Text);
  if (!m) return tl::unexpected(ManifestError::parse(m.error().message(text)));
  // Runs on the finished record, because the rules compare fields from different tables, such as
  // digest with history.
  if (auto ok = m->validate(); !ok) return tl::unexpected(std::move(ok.error()));
  // m holds another error type than the result, so the record is moved out explicitly; a plain
  // `return *m` would copy every map and string.
  return std::move(*m);
}

// Writes whatever the record holds, even one that validate() would refuse.
tomlread::WriteResult<tomltree::Value> Manifest::to_toml_value() const {
  return tomlread::Codec<Manifest>::write(*this);
}

tomlread::ReadResult<Manifest> read_manifest(const tomltree::Value& v, tomlread::Path p) {
  return tomlread::Codec<Manifest>::read(v, p);
}

}  // namespace zor::manifest
