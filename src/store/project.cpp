/*
 * Derives a project name by trying sources in order of preference and taking the first that
 * survives sanitize_name. ask_git supplies the remote URL and then the top-level folder, and
 * last_component cuts a path down to its final folder. Failure at any stage is an empty optional,
 * which is what lets project_name simply fall through to the next source.
 */
#include "store/project.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "proto/unicode.hpp"
#include "store/gitrun.hpp"

namespace zor::project {

namespace {

// Applies to each git call separately; project_name makes at most two.
constexpr std::chrono::seconds kProbeBound{10};

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last normal component of a path: trailing separators and "." pieces are skipped; a root or
// a path ending in ".." has none.
std::optional<std::string> last_component(std::string_view path, std::string_view separators) {
  std::optional<std::string> last;
  size_t pos = 0;
  // The bound is inclusive so that an empty path or a trailing separator yields one last empty
  // piece, which is skipped; pos then passes the end and stops the loop.
  while (pos <= path.size()) {
    size_t end = path.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") last = std::string(piece);
    pos = end + 1;
  }
  // The folder that ".." leads to cannot be told from the text alone.
  if (last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> named(std::optional<std::string> source) {
  if (!source) return std::nullopt;
  std::string name = sanitize_name(*source);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> ask_git(const std::string& dir, std::vector<std::string> tail) {
  std::vector<std::string> args{"-C", dir};
  args.insert(args.end(), tail.begin(), tail.end());
  auto out = gitrun::run_git(args, std::nullopt, std::nullopt, kProbeBound);
  if (!out || !out->success()) return std::nullopt;
  return out->stdout_trimmed();
}

}  // namespace

// Lower-casing comes first so that ".GIT" is stripped too: "My__App!.GIT" becomes "my__app!", then
// "my-app-", and finally "my-app".
std::string sanitize_name(std::string_view text) {
  std::string s(unicode::trim(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto at = s.find("://"); at != std::string::npos) s.erase(0, at + 3);
  if (auto at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  if (s.ends_with(".git")) s.resize(s.size() - 4);

  std::string out;
  // Starting as true drops leading separators, and a run of them gives one hyphen.
  bool after_separator = true;
  for (char c : s) {
    if (ascii_alnum(c)) {
      out.push_back(c);
      after_separator = false;
    } else if (!after_separator) {
      out.push_back('-');
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string project_name(const std::filesystem::path& dir) {
  const std::string& d = dir.native();
  if (auto name = named(ask_git(d, {"remote", "get-url", "origin"}))) return *name;
  if (auto top = ask_git(d, {"rev-parse", "--show-toplevel"})) {
    if (auto name = named(last_component(*top, "/\\"))) return *name;
  }
  if (auto name = named(last_component(d, "/"))) return *name;
  return std::string(kUnnamedProject);
}

}  // namespace zor::project
