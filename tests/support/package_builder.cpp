/*
 * Holds a valid import package as a parsed JSON tree and changes it one member at a time. set()
 * and remove() both go through set_member, which walks the dotted path from the root; text()
 * writes the tree out compactly, and parse() gives that same text to the package reader, so both
 * see the edits made so far. Results are taken without a check, so paths and values must be well
 * formed.
 */
#include "tests/support/package_builder.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vq_test {

namespace json = desktop_core::json;
namespace pk = desktop_core::import::package;

PackageBuilder::PackageBuilder(std::string_view migration_id) {
  const std::string text = std::string(R"({
    "schema": "velquarin.electron-import/v1",
    "migrationId": ")") + std::string(migration_id) + R"(",
    "stage": "final",
    "snapshotAt": 1700000000123,
    "source": {
      "shell": "electron",
      "bridgeVersion": "2.14.3",
      "platform": "win32",
      "arch": "x64",
      "userDataPath": "C:\\Users\\u\\AppData\\Roaming\\Velquarin",
      "install": {
        "dir": "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin",
        "scope": "user",
        "exePath": "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin\\Velquarin.exe",
        "uninstallerPath": "C:\\Users\\u\\AppData\\Local\\Programs\\Velquarin\\Uninstall Velquarin.exe"
      }
    },
    "secrets": {"wsAuthToken": ")" + std::string(kPackageToken) + R"("},
    "identity": {"deviceId": "device-1", "fingerprintV1": ")" + std::string(kPackageFingerprint) + R"("},
    "settings": {
      "uiLang": "de",
      "theme": "dark",
      "startServerOnLaunch": true,
      "autoStart": false,
      "dashboardIntroShown": true,
      "setupProgress": {"extensionConnected": true, "sttConfigured": false, "meetJoined": true, "firstSubtitle": false},
      "migrationFlags": {"settingsMigratedV1": true, "setupProgressSttReadinessV2": false}
    },
    "analytics": {
      "outboxFile": "b3V0Ym94",
      "serverBuffer": {"pending": "", "lease": "bGVhc2U=", "leaseMeta": null, "healthMeta": "aGVhbHRo"}
    }
  })";
  tree_ = *json::parse(text, {.order = json::MemberOrder::as_read});
}

PackageBuilder& PackageBuilder::set(std::string_view path, std::string_view value) {
  set_member(tree_, path, value);
  return *this;
}

PackageBuilder& PackageBuilder::remove(std::string_view path) {
  set_member(tree_, path, std::nullopt);
  return *this;
}

std::string PackageBuilder::text() const { return *json::to_compact(tree_); }

std::expected<pk::ImportPackage, pk::PackageRefusal> PackageBuilder::parse() const {
  return pk::parse_package(text());
}

void set_member(json::Value& root, std::string_view path, std::optional<std::string_view> value) {
  json::Value* at = &root;
  // Each turn takes the part before the next dot: for source.install.scope the walk steps into
  // source, then into install, and scope is set or erased there.
  while (true) {
    const auto dot = path.find('.');
    const std::string name(path.substr(0, dot));
    json::Object* object = at->if_object();
    if (dot == std::string_view::npos) {
      if (value) {
        // The value is parsed as JSON, so a string needs quotes of its own, while true, null or an
        // object stand as they are.
        object->insert_or_assign(name, *json::parse(*value));
      } else {
        object->erase(name);
      }
      return;
    }
    at = object->find(name);
    path.remove_prefix(dot + 1);
  }
}

}  // namespace vq_test
