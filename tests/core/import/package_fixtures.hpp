#pragma once

// Import packages for the import's tests, over tests/support's PackageBuilder: a valid Windows final package as a
// JSON tree, changed member by member.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "tests/support/package_builder.hpp"

namespace import_test {

namespace json = desktop_core::json;

inline constexpr std::string_view kToken = vq_test::kPackageToken;
inline constexpr std::string_view kFingerprint = vq_test::kPackageFingerprint;

inline json::Value package_tree(std::string_view migration_id = vq_test::kPackageMigration) {
  return vq_test::PackageBuilder(migration_id).tree();
}

using vq_test::set_member;

inline std::string text_of(const json::Value& tree) { return *json::to_compact(tree); }

inline std::string package_text(std::string_view migration_id = vq_test::kPackageMigration) {
  return vq_test::PackageBuilder(migration_id).text();
}

}  // namespace import_test
