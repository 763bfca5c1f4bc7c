/*
 * Decides whether an elevated caller may start a daemon for its home, and builds Windows
 * environment blocks and command lines. try_spawn_deelevated starts nothing itself: it either
 * refuses with Failed or answers NotApplicable, which leaves the launch to the caller. The block
 * functions work on UTF-16 units and compare names in upper-cased UTF-8, converting at the edges
 * with the helpers between them. command_line joins arguments that quote_arg has made parseable.
 * No state is kept between calls.
 */
#include "daemon/start/deelevate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "store/perch.hpp"

namespace zor::deelevate {

namespace fs = std::filesystem;

Privileges Privileges::system() {
  return Privileges{::geteuid(), [](const fs::path& p) -> std::optional<uid_t> {
                      struct stat st {};
                      // stat follows links, so the owner reported is that of the link's target.
                      // Any failure, not just a missing path, reads as no owner.
                      if (::stat(p.c_str(), &st) != 0) return std::nullopt;
                      return st.st_uid;
                    }};
}

bool is_elevated(const Privileges& p) { return p.euid == 0; }

Outcome try_spawn_deelevated(const std::string&, const std::vector<std::string>&, const Privileges& p) {
  if (!is_elevated(p)) return NotApplicable{};
  std::error_code ec;
  // Made absolute so that the walk below can climb to the root; a relative path would run out of
  // parents early.
  fs::path home = fs::absolute(perch::home_dir(), ec);
  if (ec) home = perch::home_dir();
  // The home may not exist yet; whoever owns the folder it will be created in owns it.
  for (fs::path at = home; !at.empty(); at = at.parent_path()) {
    if (auto owner = p.owner_of(at)) {
      // The nearest ancestor with a readable owner decides, and folders above it are not
      // consulted.
      if (*owner != p.euid) return Failed{fmt::format("home {} is owned by uid {}", home.string(), *owner)};
      break;
    }
    // The root is its own parent, so at.empty() alone would never end the loop there.
    if (at == at.parent_path()) break;
  }
  return NotApplicable{};
}

Overrides env_overrides() {
  if (auto home = env::get_nonempty("ZOR_HOME")) return {{"ZOR_HOME", *home}};
  return {};
}

// Needs a block that really ends in two NULs, since nothing else bounds the scan. For "A=1" and
// its two NULs, n stops at 3 and five units are copied.
std::u16string env_block_slice(const char16_t* block) {
  size_t n = 0;
  while (!(block[n] == 0 && block[n + 1] == 0)) ++n;
  return std::u16string(block, n + 2);
}

namespace {

// Expects well-formed UTF-8; the lead byte alone sets the length. Code points past 0xFFFF become a
// pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
std::u16string to_u16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::string env_entry_key_upper(std::u16string_view entry) {
  // An entry without "=" is taken whole as its name, and one starting with "=" has an empty name.
  std::u16string_view name = entry.substr(0, entry.find(u'='));
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = name[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i skips the low half.
      append_utf8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(name[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return ascii_upper(std::move(out));
}

std::u16string env_block_entries(std::u16string_view block, const Overrides& overrides) {
  std::vector<std::u16string> entries;
  std::u16string current;
  bool ended = false;
  for (char16_t u : block) {
    if (u != 0) {
      current.push_back(u);
    } else if (current.empty()) {
      ended = true;
      break;
    } else {
      entries.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next entry is
      // collected.
      current.clear();
    }
  }
  // Keeps a last entry that the view cuts off before its NUL.
  if (!ended && !current.empty()) entries.push_back(std::move(current));

  for (const auto& [name, value] : overrides) {
    const std::string key = ascii_upper(name);
    // Entries added by earlier overrides are searched too, so when two overrides share a name the
    // later one wins.
    std::erase_if(entries, [&](const std::u16string& e) { return env_entry_key_upper(e) == key; });
    entries.push_back(to_u16(name) + u"=" + to_u16(value));
  }
  std::u16string out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

}  // namespace zor::deelevate

namespace zor::daemon {

void quote_arg(std::string& buf, std::string_view arg) {
  // Backslashes alone need no quotes, but an empty argument does, or it would vanish from the
  // line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    buf += arg;
    return;
  }
  buf += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes are special only before a quote: each is doubled and one more escapes the
      // quote, so a\"b is written as "a\\\"b".
      buf.append(2 * backslashes + 1, '\\');
      buf += '"';
      backslashes = 0;
    } else {
      buf.append(backslashes, '\\');
      buf += c;
      backslashes = 0;
    }
  }
  buf.append(2 * backslashes, '\\');
  buf += '"';
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  quote_arg(out, program);
  for (const auto& a : args) {
    out += ' ';
    quote_arg(out, a);
  }
  return out;
}

}  // namespace zor::daemon
