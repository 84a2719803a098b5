/*
 * Builds the shell's context and the content security policy that belongs to it. app_context fills
 * in the fixed identity, copies and hashes each init script, and composes the policy last, because
 * the policy lists those hashes. The big-stack functions run a builder on a thread of its own and
 * pass the result back through a ContextJob on the caller's stack, which the join keeps alive.
 */
#include "shell/app_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "build_settings.hpp"
#include "core/util/base64.hpp"
#include "core/util/digest.hpp"
#include "shell/platform/init_scripts.hpp"

namespace velquarin_desktop_lib {
namespace {

constexpr CommandPermission kCommands[] = {
    {"check_for_updates", "dashboard"},
    {"copy_diagnostics", "dashboard"},
    {"copy_server_url", "dashboard"},
    {"dashboard_fetch_stt_usage", "dashboard"},
    {"dashboard_get_state", "dashboard"},
    {"dashboard_set_setting", "dashboard"},
    {"dashboard_subscribe", "dashboard"},
    {"install_update", "dashboard"},
    {"open_external", "dashboard"},
    {"open_logs", "dashboard"},
    {"restart_server", "dashboard"},
    {"start_server", "dashboard"},
    {"stop_server", "dashboard"},
};

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

}  // namespace

// The span views a constant array with static storage, so copies of it stay valid for the whole
// run.
std::span<const CommandPermission> command_table() { return kCommands; }

// Both names must match exactly, case included; an unknown command or an empty table gives false.
// The scan is linear and does not rely on the table's order.
bool command_allowed(std::span<const CommandPermission> table, std::string_view command, std::string_view window) {
  return std::any_of(table.begin(), table.end(),
                     [&](const CommandPermission& p) { return p.command == command && p.window == window; });
}

// Hashes are appended as given, so they must already carry their single quotes, as script_hash
// returns them. With none, script-src stays at 'self' alone.
std::string content_security_policy(std::span<const std::string> script_hashes) {
  std::string script_src = "script-src 'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  const std::array<std::string, 9> directives = {
      "default-src 'self'",
      script_src,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      // The page IPC runs through script-message handlers; these two are the only other ends a page may reach.
      "connect-src ipc: http://ipc.localhost",
      "frame-src 'none'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string script_hash(std::string_view script) {
  const desktop_core::util::digest::Sha256 digest = desktop_core::util::digest::sha256(script);
  // The quotes are part of the policy's syntax for a hash source. The digest covers the exact
  // bytes, so a script altered after hashing no longer matches.
  return "'sha256-" + desktop_core::util::base64::encode(digest) + "'";
}

std::string_view flavour_app_id(bool dev) { return dev ? kDevAppId : kReleaseAppId; }

AppContext app_context(std::span<const assets::EmbeddedAsset> table) {
  AppContext c;
  c.product_name = "Velquarin";
  c.main_binary_name = "VelquarinDesktop";
  c.version = "3.0.2";
  c.identifier = std::string(flavour_app_id(build_settings::kDevBuild));
  c.package_name = "velquarin-desktop";
  c.page_files = {"../../desktop/src/dashboard.html", "../../desktop/src/dashboard-ui.js",
                  "../../desktop/src/appearance.css", "../../desktop/assets/icon.png"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle_resources = {"../../desktop/assets/eula.txt"};
  c.external_binaries = {"binaries/velquarin-worker"};
  for (auto script : platform::init_scripts()) {
    c.init_scripts.emplace_back(script);
    c.init_script_hashes.push_back(script_hash(script));
  }
  c.content_security_policy = content_security_policy(c.init_script_hashes);
  c.commands = command_table();
  // Only a view is kept, so the table must outlive the context.
  c.assets = table;
  return c;
}

namespace {

// Shared by the two threads without a lock: the worker writes it, and the caller reads it only
// after the join. make is borrowed from the caller.
struct ContextJob {
  const std::function<AppContext()>* make;
  std::optional<AppContext> result;
  bool panicked = false;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Linux keeps thread names to 15 bytes.
  pthread_setname_np(pthread_self(), "generated zelmo");
  try {
    job->result.emplace((*job->make)());
  } catch (...) {
    // An exception leaving a thread's start function would end in std::terminate, so it becomes a
    // flag for the joining thread.
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

AppContext make_context_on_big_stack(const std::function<AppContext()>& make) {
  ContextJob job{&make, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_context_job, &job);
  // The attributes are needed only during creation, so they are released here on both the success
  // and the failure path.
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fwrite(kContextPanicText.data(), 1, kContextPanicText.size(), stderr);
    // _exit flushes no stdio buffers and runs no exit handlers, so the text is pushed out first.
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.result);
}

AppContext make_context_on_big_stack() {
  return make_context_on_big_stack([] { return app_context(assets::embedded()); });
}

}  // namespace velquarin_desktop_lib
