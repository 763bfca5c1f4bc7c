/*
 * Resolves a typed program name to a start command and opens a terminal surface with it.
 * open_surface calls wrap_program, which reads PATH and PATHEXT through path_dirs and pathext,
 * passes the lists to resolve_program and turns the resulting kind into a program plus leading
 * arguments. The platform differences handled here come from the Profile passed down the chain,
 * including the file test applied to each candidate. Nothing is cached between calls except the
 * two constant profiles, so a changed PATH takes effect at the next resolution.
 */
#include "term/winprog.hpp"

#include <sys/stat.h>

#include "platform/env.hpp"

namespace zor::winprog {

namespace {

bool regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One execute bit of the three is enough; whether this process's user may run the file is not
// tested. stat follows symbolic links, so a link to a program qualifies and a directory does not.
bool executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; a stray byte counts as itself.
std::pair<size_t, char32_t> decode_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return {1, b};
  // The mask keeps the payload bits of the lead byte: E2 80 83 has len 3, so E2 & 0x0F gives 2,
  // and two shifts by 6 with 0x00 and 0x03 give 0x2003.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {len, cp};
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [len, cp] = decode_at(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [len, cp] = decode_at(s, start);
    // The decoded sequence must end exactly at the end of the text; otherwise the last bytes are
    // not one whole character and trimming stops.
    if (start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t last_separator(std::string_view program, const Profile& p) { return program.find_last_of(p.dir_separators); }

std::string_view file_name_part(std::string_view program, const Profile& p) {
  size_t sep = last_separator(program, p);
  return sep == std::string_view::npos ? program : program.substr(sep + 1);
}

// Joined with '/', which both profiles read as a separator.
std::string join(std::string_view dir, std::string_view file) {
  // An empty directory yields the bare name, relative to the working directory; adding '/' would
  // point at the root instead.
  if (dir.empty()) return std::string(file);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += file;
  return out;
}

// The found file's own extension: the text after the last '.' of its name, lower-cased.
ProgramKind classify_found(const std::string& path, std::string_view file) {
  size_t dot = file.rfind('.');
  return classify_extension(path, dot == std::string_view::npos ? std::string() : ascii_lower(file.substr(dot + 1)));
}

// With need_text, a value that is not Unicode counts as unset, which lets PATHEXT fall back to the
// profile's default; PATH is taken with its raw bytes.
std::optional<std::string> raw_var(std::string_view name, bool need_text) {
  env::Var v = env::lookup(name);
  if (v.state == env::VarState::Missing) return std::nullopt;
  if (need_text && v.state == env::VarState::NotUnicode) return std::nullopt;
  return std::move(v.value);
}

// The result points into v, so v must outlive it. In path_dirs and pathext the temporary lasts
// until the split has copied its pieces.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

const Profile& Profile::host() {
  static const Profile p{':', false, "/", std::nullopt, executable_file};
  return p;
}

const Profile& Profile::windows() {
  static const Profile p{';', true, "\\/", ".COM;.EXE;.BAT;.CMD", regular_file};
  return p;
}

ProgramKind classify_extension(const std::string& path, std::string_view ext) {
  if (ext == "cmd" || ext == "bat") return {ProgramKind::Kind::Batch, path};
  if (ext == "ps1") return {ProgramKind::Kind::PowerShell, path};
  return {ProgramKind::Kind::Direct, path};
}

std::optional<std::string> program_extension(std::string_view program, const Profile& p) {
  std::string_view name = file_name_part(program, p);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

// Empty entries are kept: with ':' as separator, "a::b" gives "a", "", "b", and a set but empty
// value gives one empty entry. An unset value gives no entries.
std::vector<std::string> split_path(std::optional<std::string_view> value, const Profile& p) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string cur;
  bool quoted = false;
  for (char c : *value) {
    if (p.path_quotes && c == '"') {
      quoted = !quoted;
    } else if (c == p.list_separator && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// The separator is ';' under either profile, and blank pieces are dropped: "exe; .Bat;;" gives
// ".exe" and ".Bat", with case kept.
std::vector<std::string> split_pathext(std::optional<std::string_view> value, const Profile& p) {
  if (!value) value = p.default_pathext;
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view piece = trim_white_space(rest.substr(0, semi));
    if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> path_dirs(const Profile& p) { return split_path(view(raw_var("PATH", false)), p); }

std::vector<std::string> pathext(const Profile& p) { return split_pathext(view(raw_var("PATHEXT", true)), p); }

ProgramKind resolve_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const Profile& p) {
  // A name that has an extension is classified as typed, with no search and no check that it
  // exists: "tool.ps1" gives PowerShell, "python3.11" gives Direct.
  if (auto ext = program_extension(program, p)) return classify_extension(std::string(program), *ext);

  std::string_view name = file_name_part(program, p);
  size_t sep = last_separator(program, p);
  std::optional<std::string_view> dir_part;
  // "/name": the directory part is empty, and the directory is the root, not our working one.
  if (sep != std::string_view::npos) dir_part = sep == 0 ? std::string_view("/") : program.substr(0, sep);

  // A directory part in the name replaces the search list, so "./tool" is never looked up in PATH.
  std::vector<std::string> candidates = dir_part ? std::vector<std::string>{std::string(*dir_part)} : dirs;
  // Directory order outranks extension order: every extension is tried in the first directory
  // before the second is looked at.
  for (const auto& dir : candidates) {
    for (const auto& ext : exts) {
      std::string file = std::string(name) + ext;
      std::string cand = join(dir, file);
      if (p.is_candidate(cand)) return classify_found(cand, file);
    }
  }
  if (dir_part) {
    std::string whole(program);
    if (p.is_candidate(whole)) return {ProgramKind::Kind::Direct, whole};
    return {};
  }
  // The bare name comes last, so tool.EXE in the final directory wins over a plain tool in the
  // first. With no extensions, as on the host when PATHEXT is unset, this pass does all the
  // finding.
  for (const auto& dir : dirs) {
    std::string cand = join(dir, name);
    if (p.is_candidate(cand)) return {ProgramKind::Kind::Direct, cand};
  }
  return {};
}

std::pair<std::string, std::vector<std::string>> wrap_program(std::string_view program, const Profile& p) {
  ProgramKind k = resolve_program(program, path_dirs(p), pathext(p), p);
  switch (k.kind) {
    case ProgramKind::Kind::Batch: return {"cmd.exe", {"/d", "/c", k.path}};
    case ProgramKind::Kind::PowerShell: return {"powershell.exe", {"-NoProfile", "-File", k.path}};
    case ProgramKind::Kind::Direct: return {k.path, {}};
    case ProgramKind::Kind::NotFound: break;
  }
  // An unresolved name is passed on unchanged, leaving the outcome to whoever starts it.
  return {std::string(program), {}};
}

pty::SurfaceResult<std::shared_ptr<pty::PtySurface>> open_surface(std::string_view program,
                                                                  const std::vector<std::string>& args,
                                                                  pty::PtySize size,
                                                                  const std::optional<std::string>& cwd,
                                                                  const std::map<std::string, std::string>& env) {
  auto [start, wrapper] = wrap_program(program);
  pty::PtyCommand cmd{.program = std::move(start), .args = std::move(wrapper), .cwd = cwd, .env = {}};
  // The request's arguments must follow the wrapper's so that they reach the script: deploy.ps1
  // with "x" becomes powershell.exe -NoProfile -File deploy.ps1 x.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
  return pty::PtySurface::open(cmd, size);
}

}  // namespace zor::winprog
