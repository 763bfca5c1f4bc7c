/*
 * Turns names and environment variables into paths below one home directory. Fixed paths hang
 * straight off home_dir(), while perch paths first go through name_kind, which decides whether the
 * folder sits directly in the owlery or under a parent's "nested" folder. Names coming from
 * callers pass is_component before they are joined, and a refused name travels back as a
 * PerchError through the builders that extend the path.
 */
#include "store/perch.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace zor::perch {

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

tl::unexpected<PerchError> bad_name(std::string_view name) {
  return tl::unexpected(PerchError(std::string(name)));
}

}  // namespace

std::string PerchError::message() const {
  // The debug format quotes and escapes the name, so an empty name or a NUL byte still shows in
  // the message.
  return fmt::format("invalid perch name {:?}: must be one path component", name_);
}

fs::path default_home() {
  if (auto local = env::get_nonempty("LOCALAPPDATA")) return fs::path(*local) / "zor-core";
  env::Var profile = env::lookup("USERPROFILE");
  // The whole lookup result is kept, not just its value, because the fatal message at the end
  // tells a missing variable from an undecodable one.
  if (profile.state == env::VarState::Present) return fs::path(profile.value) / "AppData" / "Local" / "zor-core";
  // The Linux places, after the designed ones.
  if (auto xdg = env::get_nonempty("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    // Only an absolute XDG_DATA_HOME counts; a relative one falls through to HOME.
    return fs::path(*xdg) / "zor-core";
  }
  if (auto home = env::get_nonempty("HOME")) return fs::path(*home) / ".local" / "share" / "zor-core";
  fatal(fmt::format("LOCALAPPDATA or USERPROFILE must be set on Windows: {}",
                    profile.state == env::VarState::Missing ? "environment variable not found"
                                                            : "environment variable was not valid unicode"));
}

fs::path home_dir() {
  if (auto home = env::get_nonempty("ZOR_HOME")) return fs::path(*home);
  return default_home();
}

fs::path identity_dir() { return home_dir() / "identity"; }
fs::path node_key_path() { return identity_dir() / "node.key"; }
fs::path visibility_path() { return identity_dir() / "visibility.json"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path notifs_db_path() { return identity_dir() / "notifs.db"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path owlery_dir() { return home_dir() / "owlery"; }
fs::path tracked_dir() { return home_dir() / "tracked"; }
fs::path adapters_dir() { return home_dir() / "adapters"; }

bool is_worker_name(std::string_view name) {
  // The last "-w" decides: "a-w1-w2" is a worker whose parent is "a-w1". A match at position 0, as
  // in "-w3", is refused because the parent would be empty.
  auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

PerchNameKind name_kind(std::string_view name) {
  if (is_worker_name(name)) return PerchNameKind::WorkerName;
  // The strict comparison leaves a bare "-psyche" a plain name, so a psyche name has at least one
  // character of parent.
  if (name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix)) return PerchNameKind::PsycheName;
  return PerchNameKind::PlainName;
}

// The kind must be the one name_kind gives for this same name, since the suffix is cut without
// looking again: "bob-psyche" has 10 characters, less 7 leaves "bob".
std::optional<std::string> parent_of(std::string_view name, PerchNameKind kind) {
  switch (kind) {
    case PerchNameKind::PsycheName: return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case PerchNameKind::WorkerName: return std::string(name.substr(0, name.rfind("-w")));
    case PerchNameKind::PlainName: return std::nullopt;
  }
  return std::nullopt;
}

bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

PerchResult<fs::path> perch_dir_in(const fs::path& owlery, std::string_view name,
                                   std::optional<std::string_view> parent) {
  if (!is_component(name)) return bad_name(name);
  PerchNameKind kind = name_kind(name);
  if (kind == PerchNameKind::PlainName) return owlery / std::string(name);
  // A given parent wins over the one in the name. The dereference holds because parent_of is empty
  // only for plain names, which have returned already.
  std::string p = parent ? std::string(*parent) : *parent_of(name, kind);
  // A valid name can still carry a bad parent: "..-w1" is one component, but its parent is "..",
  // which would climb out of the owlery.
  if (!is_component(p)) return bad_name(p);
  return owlery / p / "nested" / std::string(name);
}

PerchResult<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  return perch_dir_in(owlery_dir(), name, parent);
}

fs::path info_file_in(const fs::path& dir) { return dir / "info.json"; }

PerchResult<fs::path> info_path(std::string_view name, std::optional<std::string_view> parent) {
  return perch_dir(name, parent).map([](fs::path p) { return info_file_in(p); });
}

PerchResult<fs::path> ready_path(std::string_view name, std::optional<std::string_view> parent) {
  return perch_dir(name, parent).map([](fs::path p) { return p / "ready"; });
}

PerchResult<fs::path> more_done_path(std::string_view name, std::optional<std::string_view> parent) {
  return perch_dir(name, parent).map([](fs::path p) { return p / ".more-done"; });
}

PerchResult<fs::path> shells_dir(const fs::path& base, std::string_view owner) {
  if (!is_component(owner)) return bad_name(owner);
  return base / std::string(owner) / "shells";
}

PerchResult<fs::path> shell_dir(const fs::path& base, std::string_view owner, std::string_view shell) {
  // Checked before the owner, so when both are bad the error names the shell.
  if (!is_component(shell)) return bad_name(shell);
  return shells_dir(base, owner).map([&](fs::path p) { return p / std::string(shell); });
}

}  // namespace zor::perch
