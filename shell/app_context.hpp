#pragma once

// The application context the desktop shell is built from: identity, version, security policy, page assets and
// the table of page commands each window may invoke. Immutable once made.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace velquarin_desktop_lib {

// A page command and the one window label that may invoke it.
struct CommandPermission {
  std::string_view command;
  std::string_view window;
};

struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<std::string> page_files;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> bundle_resources;
  std::vector<std::string> external_binaries;
  std::vector<std::string> init_scripts;        // in the order they run
  std::vector<std::string> init_script_hashes;  // 'sha256-<base64>' of each init script
  std::string content_security_policy;          // served with every page, the init scripts' hashes included
  std::span<const CommandPermission> commands;  // sorted by command name
  std::span<const assets::EmbeddedAsset> assets;
};

inline constexpr std::string_view kReleaseAppId = "app.velquarin.desktop";
inline constexpr std::string_view kDevAppId = "app.velquarin.desktop.dev";

// The page commands and their windows, in alphabetical order.
std::span<const CommandPermission> command_table();

// Whether the table lets window invoke command.
bool command_allowed(std::span<const CommandPermission> table, std::string_view command, std::string_view window);

// The policy's nine directives joined by "; ", with the given script hashes added to script-src.
std::string content_security_policy(std::span<const std::string> script_hashes);

// 'sha256-<base64 of the SHA-256 digest>' of a script's text.
std::string script_hash(std::string_view script);

// The context of this build, over the given asset table; no side effects. Its identifier is the build flavour's.
AppContext app_context(std::span<const assets::EmbeddedAsset> table);

// The flavour's app identifier: "app.velquarin.desktop", with ".dev" appended for a development build.
std::string_view flavour_app_id(bool dev);

// Runs make on a thread "generated zelmo context creation" (cut to 15 bytes) with an 8 MiB stack and joins it.
// A thread that cannot be started throws ("unable to create thread with 8MiB stack"); a make that throws writes
// "the generated Zelmo `Context` panicked during creation" to standard error and ends the process with code 101.
AppContext make_context_on_big_stack(const std::function<AppContext()>& make);
// The same over app_context(assets::embedded()).
AppContext make_context_on_big_stack();

inline constexpr std::string_view kContextPanicText = "the generated Zelmo `Context` panicked during creation\n";

}  // namespace velquarin_desktop_lib
