#include "shell/platform/linux/shortcuts.hpp"

#include <sstream>

#include "core/util/whole_file.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

using desktop_core::util::io::ErrorKind;
namespace whole_file = desktop_core::util::whole_file;

constexpr std::string_view kMagic = "VQLINK 1";

bool line_safe(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
         text.find('\r') == std::string_view::npos;
}

}  // namespace

std::expected<ShortcutRead, IoError> LinkFileIo::read_shortcut(const std::filesystem::path& link) const {
  const std::string name = link.string();
  if (!text::valid_utf8(name) || name.find('\0') != std::string::npos) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "the link path is not usable text"));
  }
  auto file = whole_file::Reader::open(link);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto text = file->read_to_end(whole_file::kSmallFileCap);
  std::istringstream in(text.value_or(std::string()));
  std::string line;
  if (!text || !std::getline(in, line) || line != kMagic) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "not a shortcut"));
  }
  ShortcutRead read;
  bool has_target = false;
  while (std::getline(in, line)) {
    if (line.starts_with("target=")) {
      read.target = line.substr(7);
      has_target = true;
    } else if (line.starts_with("appid=")) {
      read.app_id = AppIdState{AppIdState::Kind::text, line.substr(6)};
    } else if (line == "appid-other") {
      read.app_id = AppIdState{AppIdState::Kind::other, {}};
    }
  }
  if (!has_target || !text::valid_utf8(read.target)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "the shortcut has no usable target"));
  }
  return read;
}

std::expected<void, IoError> LinkFileIo::write_shortcut(const std::filesystem::path& link, const std::string& target,
                                                        const std::string& work_dir,
                                                        const std::optional<std::string>& app_id) const {
  if (!line_safe(link.string()) || !line_safe(target) || !line_safe(work_dir) || (app_id && !line_safe(*app_id))) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "a shortcut text holds a NUL or a line break"));
  }
  std::string text = std::string(kMagic) + "\ntarget=" + target + "\nworkdir=" + work_dir + "\n";
  if (app_id) text += "appid=" + *app_id + "\n";
  return whole_file::write(link, text);
}

std::expected<std::filesystem::path, IoError> shortcut_folder(const std::filesystem::path& base, int index) {
  switch (index) {
    case 0:
      return base / "programs";
    case 1:
      return base / "desktop";
    case 2:
      return base / "pinned" / "TaskBar";
    default:
      return std::unexpected(IoError(ErrorKind::InvalidInput, "not a shortcut folder"));
  }
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
