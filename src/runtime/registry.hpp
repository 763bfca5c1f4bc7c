// The adapter registry: the adapters installed for the user, one folder each under the registry
// root (the home's `adapters` folder), holding `record.toml` and, for copied adapters, the manifest
// and a `profiles` folder of local profiles. This reads that tree afresh on every call, keeps
// nothing and never writes; any thread may call at any time. load_all prints one ADAPTER_SKIP line
// on stderr per active adapter it cannot load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/ioerror.hpp"
#include "runtime/manifest.hpp"
#include "runtime/tomltree.hpp"

namespace zor::runtime::registry {

namespace fs = std::filesystem;

// Where an adapter's manifest lives: in its registry folder, or at its source_dir.
enum class RecordMode : uint8_t { Copy, Pointer };

// `record.toml`: six keys, all required.
struct AdapterRecord {
  std::string name;
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;
  uint64_t registered_at_ms = 0;
  bool active = false;
  bool operator==(const AdapterRecord&) const = default;
};

struct RegisteredAdapter {
  AdapterRecord record;
  manifest::Manifest manifest;
};

class RegistryError {
 public:
  enum class Kind {
    Io,
    Manifest,
    NotRegistered,
    CorruptRecord,
    InvalidProfileName,
    ShadowsShippedProfile,
    LocalProfileNotFound,
    ShippedProfileReadOnly,
    InvalidStringsPointer,
    PointerManifestMissing,
  };

  static RegistryError io(IoError e);
  static RegistryError from_manifest(manifest::ManifestError e);
  // Every other kind but PointerManifestMissing, with its one text.
  static RegistryError named(Kind k, std::string text);
  static RegistryError pointer_manifest_missing(std::string adapter, std::string source_dir);

  Kind kind() const { return kind_; }
  // The adapter, record or profile name, or the text the kind carries.
  const std::string& name() const { return name_; }
  const std::optional<IoError>& io_error() const { return io_; }
  const std::optional<manifest::ManifestError>& manifest_error() const { return manifest_; }
  std::string message() const;

 private:
  explicit RegistryError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string name_;
  std::string source_dir_;
  std::optional<IoError> io_;
  std::optional<manifest::ManifestError> manifest_;
};

template <class T>
using Result = Expected<T, RegistryError>;

// Every folder entry's record that reads, sorted by record name (bytes, stable). Never fails.
std::vector<AdapterRecord> list_records(const fs::path& root);
// <root>/<name>/record.toml. A record whose own name could not be one path component is corrupt.
Result<AdapterRecord> read_record(const fs::path& root, std::string_view name);
// Copy: <root>/<name>/manifest.toml. Pointer: <source_dir>/manifest.toml when source_dir is a
// folder, else source_dir itself.
Result<manifest::Manifest> load_manifest(const fs::path& root, const AdapterRecord& record);
// The active adapters whose manifests load, in name order; "ADAPTER_SKIP:<name> — <error>" on stderr
// for each one that does not. Never fails.
std::vector<RegisteredAdapter> load_all(const fs::path& root);
// The effective manifest of "<adapter>[:<profile>]": the first loaded adapter of that exact name,
// with a shipped profile (which wins) or a local one applied.
Result<manifest::Manifest> resolve(const std::vector<RegisteredAdapter>& adapters, const fs::path& root,
                                   std::string_view reference);
Result<manifest::Manifest> resolve_profile(const manifest::Manifest& manifest, const fs::path& root,
                                           std::string_view adapter, std::optional<std::string_view> profile);
// <root>/<adapter>/profiles/<profile>.toml as a TOML table.
Result<tomltree::Value> read_local_profile(const fs::path& root, std::string_view adapter,
                                           std::string_view profile);

// A local profile name holds no ':', '/', '\', NUL or Unicode white space (the empty name is fine).
bool valid_profile_name(std::string_view name);

}  // namespace zor::runtime::registry
