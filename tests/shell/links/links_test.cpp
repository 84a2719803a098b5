// The link and logs-folder openers over a recording opener, and the GIO opener for real: a handler of a temporary
// XDG data home records the arguments it was started with.

#include "shell/links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace links = velquarin_desktop_lib::links;
namespace win = desktop_core::app::windows;
namespace fs = std::filesystem;

class RecordingOpener final : public links::SystemOpener {
 public:
  bool open(std::string_view target) override {
    opened.emplace_back(target);
    return answer;
  }
  bool answer = true;
  std::vector<std::string> opened;
};

std::string warn(std::string_view text) { return "WARN velquarin_desktop_lib::links: " + std::string(text); }

// The link openers over a recording opener the test owns.
links::Links borrowing(RecordingOpener& opener) {
  return links::Links(std::shared_ptr<links::SystemOpener>(&opener, [](links::SystemOpener*) {}));
}

TEST(LogsFolder, OnlyAPlainDirectoryIsHandedOver) {
  vq_test::TempDir dir;
  fs::create_directory(dir / "logs");
  fs::create_directory_symlink(dir / "logs", dir / "linked");
  std::ofstream(dir / "file") << "x";
  const std::string not_plain = warn("the logs directory is not a plain directory and was not opened");
  struct Case {
    const char* what;
    std::optional<fs::path> logs;
    bool opener_answer;
    bool opened;
    bool handed;  // reached the opener
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"a plain directory", dir / "logs", true, true, true, {}},
      {"unknown", std::nullopt, true, false, false, {warn("the logs directory is unknown")}},
      {"missing", dir / "missing", true, false, false, {not_plain}},
      {"a link to a directory", dir / "linked", true, false, false, {not_plain}},
      {"a file", dir / "file", true, false, false, {not_plain}},
      {"the opener fails", dir / "logs", false, false, true, {warn("the logs directory could not be handed to the system")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vq_test::LogCapture logs;
    RecordingOpener opener;
    opener.answer = c.opener_answer;
    EXPECT_EQ(links::open_logs_dir(c.logs, opener), c.opened);
    EXPECT_EQ(logs.lines(), c.warns);
    EXPECT_EQ(opener.opened, c.handed ? std::vector<std::string>{c.logs->string()} : std::vector<std::string>{});
  }
}

TEST(LinkOpeners, HandOverOnlyWhatTheirRuleAdmitsAndNeverLogTheLink) {
  const std::string site = "https://velquarin.com/help?topic=logs";
  const std::string meeting = "https://meet.google.com/";
  struct Case {
    const char* what;
    std::function<bool(RecordingOpener&)> open;
    bool opener_answer;
    bool answer;
    std::vector<std::string> opened;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"allowlisted", [&](RecordingOpener& o) { return links::open_allowlisted(o, site); }, true, true, {site}, {}},
      {"allowlisted, outside", [&](RecordingOpener& o) { return links::open_allowlisted(o, meeting); }, true, false,
       {}, {warn("a link outside the allowlist was not opened")}},
      {"allowlisted, the opener fails", [&](RecordingOpener& o) { return links::open_allowlisted(o, site); }, false,
       false, {site}, {warn("a link could not be handed to the system")}},
      {"open_link", [&](RecordingOpener& o) { return borrowing(o).open_link(site); }, true, true, {site}, {}},
      {"open_link, outside", [&](RecordingOpener& o) { return borrowing(o).open_link("https://velquarin.com:443/"); },
       true, false, {}, {warn("a link outside the allowlist was not handed to the system")}},
      {"open_link, the opener fails", [&](RecordingOpener& o) { return borrowing(o).open_link(site); }, false, false,
       {site}, {}},
      {"a window link under its rule",
       [&](RecordingOpener& o) {
         const auto url = win::match_link_rule(win::LinkRule::Dashboard, meeting);
         return borrowing(o).open_window_link(win::LinkRule::Dashboard, *url);
       },
       true, true, {meeting}, {}},
      {"a window link checked again under another rule",
       [&](RecordingOpener& o) {
         const auto url = win::match_link_rule(win::LinkRule::Dashboard, meeting);
         return borrowing(o).open_window_link(win::LinkRule::Allowlist, *url);
       },
       true, false, {}, {warn("a window link outside its rule was not handed to the system")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vq_test::LogCapture logs;
    RecordingOpener opener;
    opener.answer = c.opener_answer;
    EXPECT_EQ(c.open(opener), c.answer);
    EXPECT_EQ(opener.opened, c.opened);
    EXPECT_EQ(logs.lines(), c.warns);
  }
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GIO finds the default handler through the XDG folders of the environment, read once per process: this is the
// only test of the suite that reaches GIO, and its folders are the same for every run of it in one process (a
// repeated run must meet the folders GIO read the first time).
TEST(GioOpener, HandsTheLinkOrTheFolderToTheDefaultHandlerAsItsOneArgument) {
  static vq_test::TempDir dir;
  const fs::path record = dir / "record";
  const fs::path handler = dir / "handler.sh";
  // The handler writes its argument count and arguments, then moves the record into place.
  std::ofstream(handler) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                         << record.string() << ".part'\nmv '" << record.string() << ".part' '" << record.string()
                         << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "system");
  std::ofstream(dir / "data" / "applications" / "vq-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=vq-recorder.desktop\ninode/directory=vq-recorder.desktop\n";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "system").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  // No session bus to announce the launch on, and none to start for it.
  ::unsetenv("DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);

  const auto opener = links::gio_opener();
  auto handed = [&](const std::string& target) -> std::string {
    fs::remove(record);
    if (!opener->open(target)) return "not handed over";
    if (!vq_test::eventually([&] { return fs::exists(record); })) return "the handler never ran";
    return file_text(record);
  };

  // Shell syntax in the link stays text: the handler gets it as one argument.
  const std::string link = "https://velquarin.com/a;b?c=$(touch%20x)&d=`id`|e";
  EXPECT_EQ(handed(link), "1\n" + link + "\n");
  EXPECT_FALSE(fs::exists(dir / "x"));

  fs::create_directory(dir / "logs dir");
  // A folder goes as its file URI; the handler's "%u" gets a local file as its path.
  EXPECT_EQ(handed((dir / "logs dir").string()), "1\n" + (dir / "logs dir").string() + "\n");

  EXPECT_FALSE(opener->open("nohandler:thing"));
}

}  // namespace
