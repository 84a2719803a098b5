#pragma once

// Import packages for the import's tests: a valid Windows final package as a JSON tree, changed member by member.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace import_test {

namespace json = desktop_core::json;

inline constexpr std::string_view kToken = "tok-0123456789abcdef-secret";
inline constexpr std::string_view kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid Windows final package of migration_id, every member in the order of the package's tables. The analytics
// files hold "outbox", "" (empty), "lease", null and "health".
inline json::Value package_tree(std::string_view migration_id = "5b0c1d2e-3f40-4a51-8b62-738490000001") {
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
    "secrets": {"wsAuthToken": ")" + std::string(kToken) + R"("},
    "identity": {"deviceId": "device-1", "fingerprintV1": ")" + std::string(kFingerprint) + R"("},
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
  return *json::parse(text, {.order = json::MemberOrder::as_read});
}

// Sets the member at a dotted path ("source.install.scope") to the JSON text `value`, or removes it when there
// is none. Members on the way must be objects.
inline void set_member(json::Value& root, std::string_view path, std::optional<std::string_view> value) {
  json::Value* at = &root;
  while (true) {
    const auto dot = path.find('.');
    const std::string name(path.substr(0, dot));
    json::Object* object = at->if_object();
    if (dot == std::string_view::npos) {
      if (value) {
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

inline std::string text_of(const json::Value& tree) { return *json::to_compact(tree); }

inline std::string package_text(std::string_view migration_id = "5b0c1d2e-3f40-4a51-8b62-738490000001") {
  return text_of(package_tree(migration_id));
}

}  // namespace import_test
