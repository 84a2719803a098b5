#pragma once

// Import packages by code: a valid win32 final package, changed member by member, one override for each case a
// test table holds.
//
//   const std::string text = vq_test::PackageBuilder(migration_id(1).text())
//                                .set("source.platform", R"("darwin")")
//                                .remove("source.install.uninstallerPath")
//                                .text();

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/package/package.hpp"
#include "core/json/value.hpp"

namespace vq_test {

// The migration of a package built without one.
inline constexpr std::string_view kPackageMigration = "5b0c1d2e-3f40-4a51-8b62-738490000001";
inline constexpr std::string_view kPackageToken = "tok-0123456789abcdef-secret";
inline constexpr std::string_view kPackageFingerprint =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PackageBuilder {
 public:
  // A valid win32 final package of the migration, every member in the order of the package's tables: the older
  // build 2.14.3 installed for the user under C:\Users\u\AppData\Local\Programs\Velquarin with its uninstaller,
  // the token kPackageToken, settings in German and dark, and the analytics files "outbox", "" (empty), "lease",
  // null and "health".
  explicit PackageBuilder(std::string_view migration_id = kPackageMigration);

  // Sets the member at a dotted path ("source.install.scope") to the JSON text `value`; the members on the way
  // must be objects.
  PackageBuilder& set(std::string_view path, std::string_view value);
  PackageBuilder& remove(std::string_view path);

  const desktop_core::json::Value& tree() const { return tree_; }
  std::string text() const;
  // The package as the reader takes it.
  std::expected<desktop_core::import::package::ImportPackage, desktop_core::import::package::PackageRefusal> parse()
      const;

 private:
  desktop_core::json::Value tree_;
};

// Sets (or, without a value, removes) the member at a dotted path of a JSON tree, as PackageBuilder::set does.
void set_member(desktop_core::json::Value& root, std::string_view path, std::optional<std::string_view> value);

}  // namespace vq_test
