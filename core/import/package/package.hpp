#pragma once

// The import package: the one document the older build hands over when it moves its profile, read strictly and
// member by member into a checked, owned record. The reader is pure (no file, clock or log) and names only the
// path of the first member it refused, never a value.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/import/journal/ids.hpp"
#include "core/import/journal/journal.hpp"
#include "core/import/package/file_kind.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::import::package {

inline constexpr std::string_view kSchema = "velquarin.electron-import/v1";

enum class PackageStage : std::uint8_t { preflight = 0, final = 1 };
enum class SourceArch : std::uint8_t { arm64 = 0, x64 = 1 };
enum class Theme : std::uint8_t { system = 0, light = 1, dark = 2 };
// "system", "light", "dark".
std::string_view name(Theme theme);

// The older build and its install, as the package gives them. The paths are texts of 1 to 4096 characters,
// kept as they came: nothing here joins them to a path.
struct PackageSource {
  std::string bridge_version;  // "2.<digits>.<digits>", optionally "-" and [A-Za-z0-9.-]+
  journal::Platform platform = journal::Platform::win32;
  SourceArch arch = SourceArch::x64;
  std::string user_data_path;
  std::string install_dir;
  std::optional<journal::InstallScope> install_scope;
  std::string exe_path;
  std::optional<std::string> uninstaller_path;
};

struct PackageSetupProgress {
  bool extension_connected = false;
  bool stt_configured = false;
  bool meet_joined = false;
  bool first_subtitle = false;
};

struct PackageSettings {
  std::optional<std::string> ui_lang;  // one of the 35 interface language codes
  Theme theme = Theme::system;
  bool start_server_on_launch = false;
  bool auto_start = false;
  bool dashboard_intro_shown = false;
  PackageSetupProgress setup_progress;
  bool settings_migrated_v1 = false;
  bool setup_progress_stt_readiness_v2 = false;
};

// A checked package. It owns all of its values; the token and the decoded analytics files live in wiping
// buffers. Move-only: it is moved from the reader to the stage that uses it and never shared between threads.
class ImportPackage {
 public:
  explicit ImportPackage(journal::MigrationId migration_id) : migration_id(std::move(migration_id)) {}
  ImportPackage(ImportPackage&&) noexcept = default;
  ImportPackage& operator=(ImportPackage&&) noexcept = default;
  ImportPackage(const ImportPackage&) = delete;
  ImportPackage& operator=(const ImportPackage&) = delete;

  journal::MigrationId migration_id;
  PackageStage stage = PackageStage::preflight;
  std::uint64_t snapshot_at = 0;  // 0 to 2^53 - 1
  PackageSource source;
  util::secret::SecretBytes ws_auth_token;  // 16 to 4096 characters of UTF-8
  std::string device_id;                    // 1 to 1024 characters
  std::string fingerprint_v1;               // 64 lower-case hex digits
  PackageSettings settings;
  // The decoded analytics files by kind; none where the package had null.
  std::array<std::optional<util::secret::SecretBytes>, kAnalyticsFileKinds.size()> analytics;

  const std::optional<util::secret::SecretBytes>& file(AnalyticsFileKind kind) const {
    return analytics[static_cast<std::size_t>(kind)];
  }
};

// The path of the first member refused: "$" for the document itself, else "$" and ".<name>" for each member on
// the way down ("$.schema", "$.source.install.scope").
struct PackageRefusal {
  std::string path;

  friend bool operator==(const PackageRefusal&, const PackageRefusal&) = default;
};

// Reads the package bytes in the reading order of its members; the first failure is the answer. A member name
// repeated in one object counts with its last occurrence; members the package does not list are ignored. Every
// string of the parsed tree is wiped before the tree is released, whatever the answer. The caller owns `bytes`
// and wipes them after the call.
std::expected<ImportPackage, PackageRefusal> parse_package(std::span<const std::uint8_t> bytes);
std::expected<ImportPackage, PackageRefusal> parse_package(std::string_view bytes);

}  // namespace desktop_core::import::package
