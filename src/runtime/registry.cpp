/*
 * Finds adapters on disk and turns a reference such as "a:p" into an effective manifest. Control
 * runs in two stages: load_all lists the records, keeps the active ones and loads their manifests,
 * then resolve searches that list and hands the match to resolve_profile. Profiles are looked up
 * in the manifest first and in the adapter's folder second. Names are checked before they are
 * joined onto a path, because records and references supply them as free text. Failures travel as
 * RegistryError values, though the listing functions drop entries that fail instead of returning
 * an error.
 */
#include "runtime/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/env.hpp"
#include "proto/unicode.hpp"
#include "runtime/profile.hpp"
#include "runtime/tomlread.hpp"
#include "store/statefile.hpp"

namespace zor::tomlread {

using runtime::registry::AdapterRecord;
using runtime::registry::RecordMode;

template <>
struct EnumSpec<RecordMode> {
  static constexpr std::string_view type_text = "enum RecordMode";
  // Kept in the order of the RecordMode enumerators, Copy then Pointer; a new mode needs its text
  // at the matching place and a larger array.
  static constexpr std::array<std::string_view, 2> names = {"copy", "pointer"};
};

template <>
struct RecordSpec<AdapterRecord> {
  static const Record<AdapterRecord>& get() {
    // Built once, on the first call, and deliberately never destroyed, so the reference stays
    // valid even while other static objects are being torn down at exit.
    static const auto& r = *new Record<AdapterRecord>(
        "AdapterRecord", {
                             field("name", &AdapterRecord::name, Need::Required),
                             field("kind", &AdapterRecord::kind, Need::Required),
                             field("mode", &AdapterRecord::mode, Need::Required),
                             field("source_dir", &AdapterRecord::source_dir, Need::Required),
                             field("registered_at_ms", &AdapterRecord::registered_at_ms, Need::Required),
                             field("active", &AdapterRecord::active, Need::Required),
                         });
    return r;
  }
};

}  // namespace zor::tomlread

namespace zor::runtime::registry {

namespace {

using Kind = RegistryError::Kind;

tl::unexpected<RegistryError> fail(RegistryError e) {
  return tl::unexpected<RegistryError>(std::move(e));
}
tl::unexpected<RegistryError> fail(Kind k, std::string_view text) {
  return fail(RegistryError::named(k, std::string(text)));
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// A name joined onto a folder must stay one entry inside it.
bool one_component(std::string_view name) {
  // The empty name is refused too: joined onto the root it would add no folder, and the record
  // path would become the root's own record.toml.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_nul(name);
}

// The whole file as UTF-8 text.
IoResult<std::string> read_text(const fs::path& path) {
  // The system call would stop at the first NUL and open a shorter path than the one given, so
  // this is refused up front as EINVAL.
  if (has_nul(path.native())) return errno_fail(EINVAL);
  auto bytes = statefile::read_file(path);
  if (!bytes) return bytes;
  // Bad encoding surfaces as an I/O error, so read_record reports such a file as Io and not as
  // CorruptRecord.
  if (!env::is_utf8(*bytes)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw on a failed lookup but yields false, so a path that
  // cannot be examined counts as absent.
  return fs::exists(p, ec);
}

// A folder entry's name as text, with U+FFFD for each byte that is not UTF-8.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    size_t at = pos;
    char32_t c = unicode::next(bytes, pos);
    // Decoding yields U+FFFD both for bad bytes and for a real U+FFFD in the text, so the source
    // bytes are compared to tell them apart. The bytes 61 FF 62 come out as "a", U+FFFD, "b".
    if (c == unicode::kReplacement && bytes.substr(at, pos - at) != "\xEF\xBF\xBD") {
      unicode::append_utf8(out, c);
    } else {
      out.append(bytes.substr(at, pos - at));
    }
  }
  return out;
}

}  // namespace

// The kind decides which members are filled: here just io_, so name() is empty for such an error.
RegistryError RegistryError::io(IoError e) {
  RegistryError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

RegistryError RegistryError::from_manifest(manifest::ManifestError e) {
  RegistryError r(Kind::Manifest);
  r.manifest_ = std::move(e);
  return r;
}

RegistryError RegistryError::named(Kind k, std::string text) {
  RegistryError r(k);
  r.name_ = std::move(text);
  return r;
}

RegistryError RegistryError::pointer_manifest_missing(std::string adapter, std::string source_dir) {
  RegistryError r(Kind::PointerManifestMissing);
  r.name_ = std::move(adapter);
  r.source_dir_ = std::move(source_dir);
  return r;
}

// The payload checks matter because named() accepts any Kind: an Io or Manifest error made that
// way has no payload, and its message is then the bare prefix.
std::string RegistryError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + (io_ ? io_->message() : std::string());
    case Kind::Manifest:
      return "manifest invalid: " + (manifest_ ? manifest_->message() : std::string());
    case Kind::NotRegistered:
      return "adapter not registered: " + name_;
    case Kind::CorruptRecord:
      return "corrupt adapter record: " + name_;
    case Kind::InvalidProfileName:
      return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", name_);
    case Kind::ShadowsShippedProfile:
      return fmt::format("local profile '{}' would shadow a shipped profile of the same name", name_);
    case Kind::LocalProfileNotFound:
      return "local profile not found: " + name_;
    case Kind::ShippedProfileReadOnly:
      return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable", name_);
    case Kind::InvalidStringsPointer:
      return "invalid [strings] file pointer: " + name_;
    case Kind::PointerManifestMissing:
      return fmt::format(
          "adapter '{}' is registered as a pointer but its manifest is not present yet at {} \u2014 the "
          "adapter's "
          "binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the "
          "installer or "
          "`zor adapter add`) so the source tree exists, then retry.",
          name_, source_dir_);
  }
  return {};
}

bool valid_profile_name(std::string_view name) {
  for (size_t pos = 0; pos < name.size();) {
    char ch = name[pos];
    // Tested before the decoder moves pos on. These four are single bytes that cannot occur inside
    // a longer UTF-8 character, so looking at each character's first byte is enough.
    if (ch == ':' || ch == '/' || ch == '\\' || ch == '\0') return false;
    if (unicode::is_white_space(unicode::next(name, pos))) return false;
  }
  return true;
}

Result<AdapterRecord> read_record(const fs::path& root, std::string_view name) {
  // An impossible name is answered like an unknown one, before a path is built from it.
  if (!one_component(name)) return fail(Kind::NotRegistered, name);
  const fs::path path = root / std::string(name) / "record.toml";
  // Separates an adapter that is not there (NotRegistered) from a record that is there but cannot
  // be read (Io).
  if (!present(path)) return fail(Kind::NotRegistered, name);
  auto text = read_text(path);
  if (!text) return fail(RegistryError::io(text.error()));
  auto tree = tomltree::parse(*text);
  if (!tree) return fail(Kind::CorruptRecord, name);
  auto record = tomlread::Codec<AdapterRecord>::read(*tree, tomlread::Path::Text);
  // The record's name picks its manifest and profile paths, so it must be one path component.
  if (!record || !one_component(record->name)) return fail(Kind::CorruptRecord, name);
  return std::move(*record);
}

std::vector<AdapterRecord> list_records(const fs::path& root) {
  std::vector<AdapterRecord> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that is missing or cannot be opened gives an empty list, the same result as a root with
  // no adapters.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A folder whose name is not UTF-8 is looked up under its replaced name, which differs from
    // the one on disk, so it normally reads as not registered and is left out.
    auto record = read_record(root, lossy(it->path().filename().native()));
    if (record) out.push_back(std::move(*record));
  }
  // Directory iteration has no set order, so sorting gives callers a repeatable one. Records of
  // equal name keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });
  return out;
}

Result<manifest::Manifest> load_manifest(const fs::path& root, const AdapterRecord& record) {
  fs::path path;
  if (record.mode == RecordMode::Copy) {
    // Checked again although read_record does so, because a caller may pass a record it built
    // itself.
    if (!one_component(record.name)) return fail(Kind::CorruptRecord, record.name);
    path = root / record.name / "manifest.toml";
  } else {
    if (has_nul(record.source_dir)) return fail(RegistryError::io(IoError::from_errno(EINVAL)));
    std::error_code ec;
    const fs::path source(record.source_dir);
    // A source_dir that does not exist is not a directory either, so it is used as the file path
    // itself and the read below fails with ENOENT.
    path = fs::is_directory(source, ec) ? source / "manifest.toml" : source;
  }
  auto text = read_text(path);
  if (!text) {
    int err = text.error().os_error();
    // Only a path that is not there suggests an unfinished install. Other failures, such as denied
    // permission, stay Io, as does a missing manifest of a copied adapter.
    if (record.mode == RecordMode::Pointer && (err == ENOENT || err == ENOTDIR)) {
      return fail(RegistryError::pointer_manifest_missing(record.name, record.source_dir));
    }
    return fail(RegistryError::io(text.error()));
  }
  auto m = manifest::Manifest::parse(*text);
  if (!m) return fail(RegistryError::from_manifest(std::move(m.error())));
  return std::move(*m);
}

std::vector<RegisteredAdapter> load_all(const fs::path& root) {
  std::vector<RegisteredAdapter> out;
  for (AdapterRecord& record : list_records(root)) {
    if (!record.active) continue;
    auto m = load_manifest(root, record);
    if (!m) {
      std::string line = fmt::format("ADAPTER_SKIP:{} \u2014 {}\n", record.name, m.error().message());
      // The line is formatted whole and written with one call, so that output from other threads
      // does not land in the middle of it.
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    out.push_back(RegisteredAdapter{std::move(record), std::move(*m)});
  }
  return out;
}

Result<manifest::Manifest> resolve(const std::vector<RegisteredAdapter>& adapters, const fs::path& root,
                                   std::string_view reference) {
  auto ref = profile::split_adapter_ref(reference);
  // Exact, case-sensitive match on the record's name; should two adapters share it, the earlier in
  // the list wins.
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [&](const RegisteredAdapter& a) { return a.record.name == ref.adapter; });
  if (it == adapters.end()) return fail(Kind::NotRegistered, ref.adapter);
  return resolve_profile(it->manifest, root, ref.adapter, ref.profile);
}

Result<manifest::Manifest> resolve_profile(const manifest::Manifest& manifest, const fs::path& root,
                                           std::string_view adapter,
                                           std::optional<std::string_view> profile) {
  if (!profile) return manifest;
  // Looked up before the name check, so a shipped profile may bear a name that a local one may
  // not. For "a:" the empty name is tried here first and then as the local file ".toml".
  if (manifest.profiles.contains(std::string(*profile))) {
    auto applied = profile::apply_shipped_profile(manifest, *profile);
    if (!applied) return fail(RegistryError::from_manifest(std::move(applied.error())));
    return std::move(*applied);
  }
  if (!valid_profile_name(*profile)) return fail(Kind::InvalidProfileName, *profile);
  auto overlay = read_local_profile(root, adapter, *profile);
  if (!overlay) return tl::unexpected(std::move(overlay.error()));
  auto applied = profile::apply_profile(manifest, *overlay);
  if (!applied) return fail(RegistryError::from_manifest(std::move(applied.error())));
  return std::move(*applied);
}

Result<tomltree::Value> read_local_profile(const fs::path& root, std::string_view adapter,
                                           std::string_view profile) {
  // Repeated from resolve_profile because this can be called directly; refusing '/' is what keeps
  // the file inside the profiles folder.
  if (!valid_profile_name(profile)) return fail(Kind::InvalidProfileName, profile);
  if (!one_component(adapter)) return fail(Kind::NotRegistered, adapter);
  // The suffix makes even ".." harmless as a name: it becomes the ordinary file name "...toml".
  const fs::path path = root / std::string(adapter) / "profiles" / (std::string(profile) + ".toml");
  if (!present(path)) return fail(Kind::LocalProfileNotFound, profile);
  auto text = read_text(path);
  if (!text) return fail(RegistryError::io(text.error()));
  auto tree = tomltree::parse(*text);
  // The prefix tells a broken local profile from a broken adapter record, since both share this
  // kind.
  if (!tree) return fail(Kind::CorruptRecord, "profiles/" + std::string(profile));
  return std::move(*tree);
}

}  // namespace zor::runtime::registry
