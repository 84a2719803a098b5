#include "shell/links.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::links {
namespace {

namespace win = desktop_core::app::windows;

// GIO's default handler for the target's scheme (or, for a file URI, its content type). The handler's program is
// spawned with the URI substituted into its argument list as one argument; no shell is involved.
class GioOpener final : public SystemOpener {
 public:
  bool open(std::string_view target) override {
    std::string uri(target);
    if (!uri.empty() && uri.front() == '/') {
      gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
      if (file_uri == nullptr) return false;
      uri = file_uri;
      g_free(file_uri);
    }
    // The error would name the link: it is dropped, and the caller says only that the hand-over failed.
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return launched != FALSE;
  }
};

}  // namespace

std::shared_ptr<SystemOpener> gio_opener() { return std::make_shared<GioOpener>(); }

bool open_allowlisted(SystemOpener& opener, std::string_view link) {
  if (!win::match_link_rule(win::LinkRule::Allowlist, link)) {
    VQ_WARN(kLogTarget, "a link outside the allowlist was not opened");
    return false;
  }
  if (!opener.open(link)) {
    VQ_WARN(kLogTarget, "a link could not be handed to the system");
    return false;
  }
  return true;
}

bool Links::open_link(std::string_view link) {
  const auto admitted = win::match_link_rule(win::LinkRule::Allowlist, link);
  if (!admitted) {
    VQ_WARN(kLogTarget, "a link outside the allowlist was not handed to the system");
    return false;
  }
  return open_window_link(win::LinkRule::Allowlist, *admitted);
}

bool Links::open_window_link(win::LinkRule rule, const desktop_core::net::url::Url& link) {
  if (!win::match_link_rule(rule, link.href())) {
    VQ_WARN(kLogTarget, "a window link outside its rule was not handed to the system");
    return false;
  }
  return opener_->open(link.href());
}

bool logs_dir_known(const std::optional<std::filesystem::path>& logs_dir) {
  if (!logs_dir) VQ_WARN(kLogTarget, "the logs directory is unknown");
  return logs_dir.has_value();
}

bool open_logs_dir(const std::optional<std::filesystem::path>& logs_dir, SystemOpener& opener) {
  if (!logs_dir_known(logs_dir)) return false;
  struct stat info {};
  if (::lstat(logs_dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    VQ_WARN(kLogTarget, "the logs directory is not a plain directory and was not opened");
    return false;
  }
  if (!opener.open(logs_dir->string())) {
    VQ_WARN(kLogTarget, "the logs directory could not be handed to the system");
    return false;
  }
  return true;
}

}  // namespace velquarin_desktop_lib::links
