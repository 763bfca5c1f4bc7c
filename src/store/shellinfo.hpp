// Hosted shell records: one folder per shell, <base>/<owner>/shells/<name>, holding the record
// info.json (pretty JSON, type "Shell") beside the shell host's own files. Read, write, list,
// resolve by name or alias, remove. Stateless; any thread may call. Names that are not one path
// component are never joined into a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ioerror.hpp"
#include "proto/fields.hpp"

namespace zor::shellinfo {

namespace fs = std::filesystem;

struct ShellInfo {
  std::string type = "Shell";
  std::string owner;
  std::string adapter_name;
  std::string status;
  std::optional<std::string> alias;

  static const fields::Table<ShellInfo>& table();
  bool operator==(const ShellInfo&) const = default;
};

class ShellAliasError {
 public:
  enum class Kind { AliasTaken, NotFound, Io };
  static ShellAliasError alias_taken(std::string alias) { return {Kind::AliasTaken, std::move(alias)}; }
  static ShellAliasError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }
  static ShellAliasError io(IoError e) { return {Kind::Io, std::move(e)}; }

  Kind kind() const { return kind_; }
  // The alias or key carried by AliasTaken and NotFound; empty for Io.
  std::string text() const;
  // AliasTaken("x"), NotFound("x") or Io(<the I/O error's message>).
  std::string message() const;

 private:
  ShellAliasError(Kind kind, std::variant<std::string, IoError> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<std::string, IoError> value_;
};

using NamedShell = std::pair<std::string, ShellInfo>;

std::string render(const ShellInfo& info);
std::optional<ShellInfo> parse(std::string_view text);

IoResult<void> write(const fs::path& shell_dir, const ShellInfo& info);
std::optional<ShellInfo> read(const fs::path& shell_dir);
// Every folder of the owner's shells whose record reads, sorted by name (byte order).
std::vector<NamedShell> list(const fs::path& base, std::string_view owner);
// The shell of that folder name, else the first in name order whose alias is the key.
std::optional<NamedShell> resolve(const fs::path& base, std::string_view owner, std::string_view key);
// Deletes the resolved shell's folder with everything in it; the removed shell's name.
tl::expected<std::string, ShellAliasError> remove(const fs::path& base, std::string_view owner,
                                                  std::string_view key);

}  // namespace zor::shellinfo
