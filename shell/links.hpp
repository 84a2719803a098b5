#pragma once

// The openers of links and of the logs folder. A link reaches the system only after its rule admitted it (again
// here, whatever the caller checked), and only as one argument to the default handler, never through a shell.
// Refusals and failed hand-overs are logged at WARN without the link. Log target velquarin_desktop_lib::links.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/app/windows/link_rules.hpp"
#include "core/app/windows/window_state.hpp"
#include "core/net/url.hpp"

namespace velquarin_desktop_lib::links {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::links";

// Hands a link, or an absolute directory path, to the system's default handler; true when it was handed over.
// Shared by the openers; logs nothing (its callers do, without the link). Runs on the caller's thread and may
// block for a moment while the handler is started.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  virtual bool open(std::string_view target) = 0;
};

// The default handler of the desktop through GIO: a link as it is, a path as a file URI, each handed to the
// handler's program as one argument of its own.
std::shared_ptr<SystemOpener> gio_opener();

// Admitted by the general allowlist, then handed to `opener`.
bool open_allowlisted(SystemOpener& opener, std::string_view link);

// The link openers over one system opener: open_link for the shell's own parts (notices, dialogs), and the
// windows' opener that the core uses. Shared; any thread.
class Links final : public desktop_core::app::windows::LinkOpener {
 public:
  explicit Links(std::shared_ptr<SystemOpener> opener) : opener_(std::move(opener)) {}
  // Admitted by the allowlist, then open_window_link with it.
  bool open_link(std::string_view link);
  // The rule checked again on the link's text, then the text handed to the system opener.
  bool open_window_link(desktop_core::app::windows::LinkRule rule, const desktop_core::net::url::Url& link) override;

 private:
  std::shared_ptr<SystemOpener> opener_;
};

// Whether a logs directory is known; WARN when none is.
bool logs_dir_known(const std::optional<std::filesystem::path>& logs_dir);

// Hands the logs directory to `opener` when it is a plain directory (read without following a link: a symbolic
// link is refused). Reads the disk: call it on the blocking pool.
bool open_logs_dir(const std::optional<std::filesystem::path>& logs_dir, SystemOpener& opener);

}  // namespace velquarin_desktop_lib::links
