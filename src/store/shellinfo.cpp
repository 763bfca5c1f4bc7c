/*
 * Keeps one record file per hosted shell folder and finds shells by folder name or alias. read
 * loads a folder's file and passes it to parse, list does that for an owner's whole directory, and
 * resolve tries one folder before it falls back to list. remove acts on what resolve found. No
 * records are cached, so a lookup reflects the disk at that moment.
 */
#include "store/shellinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/dirs.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "store/recordfile.hpp"
#include "store/textscan.hpp"

namespace zor::shellinfo {

namespace {

using fields::field;
using fields::Need;
using fields::Write;

constexpr std::string_view kShellType = "Shell";

}  // namespace

const fields::Table<ShellInfo>& ShellInfo::table() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const auto& t = *new fields::Table<ShellInfo>(
      "ShellInfo", {
                       field("type", &ShellInfo::type),
                       field("owner", &ShellInfo::owner),
                       field("adapter_name", &ShellInfo::adapter_name),
                       field("status", &ShellInfo::status),
                       field("alias", &ShellInfo::alias, Need::Required, Write::OmitEmpty),
                   });
  return t;
}

std::string ShellAliasError::text() const {
  // get_if gives null when the variant holds an IoError, which is how Io ends up with empty text.
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return {};
}

std::string ShellAliasError::message() const {
  switch (kind_) {
    case Kind::AliasTaken:
      // The {:?} format quotes and escapes the value, so a key a"b prints as NotFound("a\"b").
      return fmt::format("AliasTaken({:?})", std::get<std::string>(value_));
    case Kind::NotFound:
      return fmt::format("NotFound({:?})", std::get<std::string>(value_));
    case Kind::Io:
      return fmt::format("Io({})", std::get<IoError>(value_).message());
  }
  return {};
}

std::string render(const ShellInfo& info) { return statefile::RecordFile<ShellInfo>::render(info); }

std::optional<ShellInfo> parse(std::string_view text) {
  auto info = statefile::RecordFile<ShellInfo>::parse(text);
  // A record that parses but carries another type is treated exactly like one that does not parse.
  if (!info || info->type != kShellType) return std::nullopt;
  return info;
}

IoResult<void> write(const fs::path& shell_dir, const ShellInfo& info) {
  if (auto ok = dirs::create_all(shell_dir); !ok) return ok;
  return atomic::write_atomic(perch::info_file_in(shell_dir), render(info));
}

std::optional<ShellInfo> read(const fs::path& shell_dir) {
  auto text = statefile::read_utf8(perch::info_file_in(shell_dir));
  if (!text) return std::nullopt;
  return parse(*text);
}

std::vector<NamedShell> list(const fs::path& base, std::string_view owner) {
  std::vector<NamedShell> out;
  auto dir = perch::shells_dir(base, owner);
  if (!dir) return out;
  // With an error code instead of exceptions, an owner whose folder is missing simply has no
  // shells.
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure part-way ends the scan but keeps the shells gathered so far.
    if (ec) break;
    // A link to a folder is not a shell of this owner.
    std::error_code type_ec;
    // is_directory follows links and so accepts a link to a folder; is_symlink is what rules it
    // out.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto info = read(it->path())) {
      out.emplace_back(textscan::lossy_utf8(it->path().filename().native()), std::move(*info));
    }
  }
  // Directory order is unspecified; sorting makes resolve pick the same shell each time two share
  // an alias.
  std::stable_sort(out.begin(), out.end(),
                   [](const NamedShell& a, const NamedShell& b) { return a.first < b.first; });
  return out;
}

std::optional<NamedShell> resolve(const fs::path& base, std::string_view owner, std::string_view key) {
  // A folder name beats an alias: if one shell is named "a" and another has alias "a", key "a"
  // gives the first. A folder whose record does not read falls through to the aliases.
  if (auto dir = perch::shell_dir(base, owner, key)) {
    if (auto info = read(*dir)) return NamedShell(std::string(key), std::move(*info));
  }
  for (auto& shell : list(base, owner)) {
    if (shell.second.alias && *shell.second.alias == key) return std::move(shell);
  }
  return std::nullopt;
}

tl::expected<std::string, ShellAliasError> remove(const fs::path& base, std::string_view owner,
                                                  std::string_view key) {
  auto shell = resolve(base, owner, key);
  if (!shell) return tl::unexpected(ShellAliasError::not_found(std::string(key)));
  // Built from the resolved name, since key may be an alias.
  auto dir = perch::shell_dir(base, owner, shell->first);
  // A listed name that had to be made UTF-8 does not name its folder any more: deleting nothing
  // must not pass for a removal.
  std::error_code ec;
  // symlink_status does not follow links, so a link at this name is reported as NotFound and left
  // alone.
  if (!dir || !fs::is_directory(fs::symlink_status(*dir, ec))) {
    return tl::unexpected(ShellAliasError::not_found(std::string(key)));
  }
  fs::remove_all(*dir, ec);
  if (ec) return tl::unexpected(ShellAliasError::io(IoError::from_errno(ec.value())));
  return std::move(shell->first);
}

}  // namespace zor::shellinfo
