/*
 * Decides whether an executable may be started as the older build's bridge, and later starts it.
 * confirm_bridge has check_bridge_windows gather the facts, lets judge_bridge turn them into a
 * refusal or none, and records the path with the file's stamp. launch_confirmed_bridge looks that
 * stamp up, opens the file afresh, compares, and passes the same open descriptor to its launcher,
 * whose signature launch_detached fits. A confirmation must therefore come before a launch of the
 * same path. The two meet in the list of confirmations, which is read and changed under its mutex.
 */
#include "shell/import_env/bridge_confirm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "core/log/log.hpp"
#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "shell/import_env/bounded.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

// POSIX leaves the declaration of environ to the program; current_env_block walks it.
extern char** environ;

namespace velquarin_desktop_lib::import_env {

namespace {

namespace rules = desktop_core::updater::nsis::posix;
namespace text = platform::linux_ports::text;
using desktop_core::util::UniqueFd;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// Indexed by the numeric value of BridgeReason, so the order must follow the enum, reserved
// reasons included: not_local is 8 and its name is the ninth entry.
constexpr std::array<std::string_view, 16> kReasonNames = {
    "no_team_id", "not_bundle_executable", "info_plist", "bundle_id",     "version",      "out_of_time",
    "signature",  "changed",               "not_local",  "own_unknown",   "inside_own_dir", "not_regular",
    "own_exe",    "version_info",          "product",    "not_electron",
};

// Matched without regard to ASCII case, so one spelling of each name is enough. What is not
// listed, PATH or HOME for example, is left out of the copied block.
constexpr std::array<std::string_view, 11> kKeptEnvNames = {
    "TEMP", "WINDIR", "PUBLIC", "APPDATA", "SYSTEMROOT", "PROGRAMDATA", "SYSTEMDRIVE", "USERPROFILE", "TMP",
    "LOCALAPPDATA", "ALLUSERSPROFILE",
};

// Opens a file as the checks hold it: for reading, a final link not followed, never waiting on a pipe's writer.
UniqueFd open_held(const std::string& path) {
  // O_NOFOLLOW covers the last component only; links in the directories before it are still
  // followed. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC closes
  // the descriptor when another program is executed.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Empty parts are kept, so "/Opt/App" gives "", "opt" and "app", and even an empty path gives one
// part. Bytes outside A to Z stay as they are, which leaves multi-byte UTF-8 characters whole.
std::vector<std::string> split_lower(std::string_view path, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(separator, start);
    std::string part(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::transform(part.begin(), part.end(), part.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    parts.push_back(std::move(part));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The location rule, over the form's plain-path rule and separator.
template <class Strip>
std::expected<std::string, BridgeReason> location(std::string_view candidate, std::string_view own_exe, char separator,
                                                  const Strip& strip) {
  const std::optional<std::string> normal = strip(candidate);
  if (!normal) return std::unexpected(BridgeReason::not_local);
  // The last dot of the whole path counts, not that of the last component: "/a.exe/b" leaves
  // "exe/b" after the dot and is refused.
  const std::size_t dot = normal->rfind('.');
  if (dot == std::string::npos || !paths::ascii_iequal(std::string_view(*normal).substr(dot + 1), "exe")) {
    return std::unexpected(BridgeReason::not_local);
  }
  const std::optional<std::string> own = strip(own_exe);
  if (!own) return std::unexpected(BridgeReason::own_unknown);
  const std::size_t last = own->rfind(separator);
  if (last == std::string::npos) return std::unexpected(BridgeReason::own_unknown);
  // Whole components are compared, so with "/opt/App/run" as the own executable
  // "/opt/app/sub/b.exe" is inside but "/opt/application/b.exe" is not. An executable directly
  // under "/" has the single part "", which every path starting with "/" shares.
  const auto dir_parts = split_lower(std::string_view(*own).substr(0, last), separator);
  const auto candidate_parts = split_lower(*normal, separator);
  // The size test also keeps std::equal within the candidate's parts, since it reads as many of
  // them as the directory has.
  if (dir_parts.size() < candidate_parts.size() &&
      std::equal(dir_parts.begin(), dir_parts.end(), candidate_parts.begin())) {
    return std::unexpected(BridgeReason::inside_own_dir);
  }
  return *normal;
}

// One run of ASCII digits that fits 64 bits.
std::optional<std::uint64_t> digit_run(std::string_view run) {
  if (run.empty() || run.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  // The digits are already checked, so what can still fail here is the range: 18446744073709551616
  // is one too large and gives none.
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (error != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

// Drops size and modification time, so that a stamp can be compared with a HandleInfo by device
// and inode alone.
std::optional<HandleInfo> info_of(const FileStamp& stamp) { return HandleInfo{stamp.volume_serial, stamp.file_index}; }

// The stamp of the file the path names now; none when it does not open or is no regular file.
std::optional<FileStamp> stamp_at(const std::string& path) {
  const UniqueFd file = open_held(path);
  if (!file.valid()) return std::nullopt;
  return file_identity(file.get());
}

// The caller's flags decide whether a final link is followed. The descriptor is closed on return,
// so the answer describes the file the path named at that moment.
std::optional<HandleInfo> info_at(const std::string& path, int flags) {
  const UniqueFd file(::open(path.c_str(), flags));
  if (!file.valid()) return std::nullopt;
  return handle_file_info(file.get());
}

}  // namespace

std::string_view reason_name(BridgeReason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

std::expected<std::string, BridgeReason> bridge_location(std::string_view candidate, std::string_view own_exe) {
  return location(candidate, own_exe, '\\', [](std::string_view p) { return strip_verbatim_prefix(p); });
}

namespace posix {

std::expected<std::string, BridgeReason> bridge_location(std::string_view candidate, std::string_view own_exe) {
  return location(candidate, own_exe, '/',
                  [](std::string_view p) { return import_env::posix::strip_verbatim_prefix(p); });
}

}  // namespace posix

// With "2.5.1" expected, minor 6 patch 0 passes on the minor alone, while minor 5 patch 0 fails on
// the patch.
bool bridge_version_ok(std::string_view expected, std::uint64_t minor, std::uint64_t patch) {
  // Starts as zeros, so a missing part counts as 0: "2.5" is read as 2.5.0.
  std::array<std::uint64_t, 3> wanted{};
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    // Tested before the write below, which keeps the index within the three slots.
    if (parts == wanted.size()) return false;  // a fourth part
    const std::size_t dot = expected.find('.', start);
    const std::size_t length = dot == std::string_view::npos ? std::string_view::npos : dot - start;
    const auto run = digit_run(expected.substr(start, length));
    if (!run) return false;
    wanted[parts++] = *run;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, as in "2.5.", start equals the length; the next run is then empty and
    // digit_run refuses it.
    start = dot + 1;
  }
  if (wanted[0] != 2) return false;
  if (minor != wanted[1]) return minor > wanted[1];
  return patch >= wanted[2];
}

std::optional<HandleInfo> handle_file_info(int fd) {
  struct stat info {};
  // Pipes and devices pass here, unlike in file_identity, which takes regular files only.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
  return HandleInfo{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<BridgeReason> judge_bridge(const BridgeFacts& facts, std::string_view expected,
                                         std::chrono::nanoseconds limit) {
  if (!facts.a) return BridgeReason::not_regular;
  // Compared by device and inode only; size and modification time are compared further down.
  if (!facts.b || facts.b != info_of(*facts.a)) return BridgeReason::changed;
  // Must come before the next test: a missing identity would merely compare unequal there and pass
  // as a different file.
  if (!facts.c) return BridgeReason::own_unknown;
  // Compares identities instead of names, so a second hard link to the running executable is
  // recognised too.
  if (facts.c == info_of(*facts.a)) return BridgeReason::own_exe;
  if (!facts.strings) return BridgeReason::version_info;
  if (facts.strings->product_name != "Velquarin") return BridgeReason::product;
  if (facts.strings->internal_name != "Velquarin") return BridgeReason::not_electron;
  const auto version = parse_dotted_version(facts.strings->product_version);
  // bridge_version_ok sees only minor and patch, so the product's own major is tested here;
  // otherwise 3.0.0 would satisfy an expected "2.0.0".
  if (!version || (*version)[0] != 2 || !bridge_version_ok(expected, (*version)[1], (*version)[2])) {
    return BridgeReason::version;
  }
  // Full stamps this time. Since a is known to hold a value, a missing g or reopened is unequal
  // and counts as changed.
  if (facts.g != facts.a || facts.reopened != facts.a) return BridgeReason::changed;
  // Taking exactly the limit still passes.
  if (facts.elapsed > limit) return BridgeReason::out_of_time;
  return std::nullopt;
}

std::expected<std::filesystem::path, IoError> running_exe_path() {
  std::error_code error;
  // For an executable that has been deleted, Linux adds " (deleted)" to the link's text, so the
  // result need not name an existing file.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(IoError::from_errno(error.value()));
  return exe;
}

std::expected<BridgeFacts, BridgeReason> check_bridge_windows(std::string_view path, const ExePathSource& own_exe,
                                                              const VersionReader& reader,
                                                              const desktop_core::rt::Clock& clock) {
  // Taken first, so that the elapsed time covers the path checks as well as the opens and the
  // version read.
  const auto started = clock.now();
  if (!text::valid_utf8(path)) return std::unexpected(BridgeReason::not_local);
  const auto own = own_exe();
  if (!own) return std::unexpected(BridgeReason::own_unknown);
  std::error_code canonical_error;
  // Links are resolved first, so the directory test runs against the place where the executable
  // really lies.
  const std::string own_canonical = std::filesystem::canonical(*own, canonical_error).string();
  if (canonical_error || !text::valid_utf8(own_canonical)) return std::unexpected(BridgeReason::own_unknown);
  const auto normal = posix::bridge_location(path, own_canonical);
  if (!normal) return std::unexpected(normal.error());

  BridgeFacts facts;
  {
    // Held from here until the version is read.
    const UniqueFd held = open_held(*normal);
    if (!held.valid()) return std::unexpected(BridgeReason::not_regular);
    facts.a = file_identity(held.get());
    facts.b = info_at(std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    facts.c = info_at(own_canonical, O_RDONLY | O_CLOEXEC);
    // The reader gets a name, not the held descriptor. A failed read leaves strings empty, which
    // judge_bridge reports as version_info.
    auto strings = reader(*normal);
    if (strings) facts.strings = std::move(*strings);
    // The same descriptor again: a write during the version read shows as another size or
    // modification time.
    facts.g = file_identity(held.get());
    // Nothing kept the name from being given to another file meanwhile.
    facts.reopened = stamp_at(*normal);
  }
  facts.elapsed = clock.now() - started;
  return facts;
}

std::expected<std::filesystem::path, IoError> BridgeConfirmations::current_exe() const { return own_exe_(); }

bool BridgeConfirmations::lies_in_own_place(const std::filesystem::path&) const { return false; }

bool BridgeConfirmations::confirm_bridge(const std::filesystem::path& exe, std::string_view version) {
  const std::string path = exe.native();
  const auto facts = check_bridge_windows(path, own_exe_, reader_, *clock_);
  const std::optional<BridgeReason> refused = facts ? judge_bridge(*facts, version, limit_) : facts.error();
  {
    std::lock_guard guard(mutex_);
    // Runs before the size test, so confirming one of eight stored paths again leaves seven and
    // pushes no other out.
    std::erase_if(confirmations_, [&](const Confirmation& entry) { return rules::paths_equal(entry.path, path); });
    if (!refused) {
      if (confirmations_.size() >= kMaxConfirmations) confirmations_.pop_front();
      // The stamp is present here, because judge_bridge refuses with not_regular when it is
      // missing.
      confirmations_.push_back(Confirmation{path, *facts->a});
    }
  }
  if (refused) VQ_INFO(kBridgeLogTarget, "bridge not confirmed", {"reason", reason_name(*refused)});
  return !refused;
}

std::optional<FileStamp> BridgeConfirmations::confirmed_stamp(std::string_view path) const {
  std::lock_guard guard(mutex_);
  for (const auto& entry : confirmations_) {
    // Returns a copy, which stays valid after the lock is released even if the entry is removed.
    if (rules::paths_equal(entry.path, path)) return entry.stamp;
  }
  return std::nullopt;
}

std::vector<std::string> BridgeConfirmations::confirmed_paths() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> paths;
  for (const auto& entry : confirmations_) paths.push_back(entry.path);
  return paths;
}

HandBack launch_confirmed_bridge(const BridgeConfirmations& confirmations, std::string_view path,
                                 const BridgeLauncher& launcher) {
  const std::optional<FileStamp> confirmed = confirmations.confirmed_stamp(path);
  if (!confirmed) return HandBack::no_confirmation;
  std::error_code canonical_error;
  // Fails when the file no longer exists. A path that runs through a link or holds ".." resolves
  // to other text and is refused below.
  const std::string canonical = std::filesystem::canonical(std::filesystem::path(path), canonical_error).string();
  if (canonical_error || !rules::paths_equal(canonical, path)) return HandBack::refused;
  if (!text::valid_utf8(path)) return HandBack::refused;
  const std::optional<std::string> normal = posix::strip_verbatim_prefix(path);
  if (!normal) return HandBack::refused;
  // Held until the start: what starts is the file checked here, through this descriptor.
  const UniqueFd held = open_held(*normal);
  if (!held.valid()) return HandBack::refused;
  // Both sides are optional and the confirmed one holds a value, so an identity that cannot be
  // read counts as different.
  if (file_identity(held.get()) != confirmed) {
    VQ_WARN(kBridgeLogTarget, "bridge changed after its confirmation");
    return HandBack::refused;
  }
  // The descriptor stays owned by held and is closed on return, so the launcher has the use of it
  // only during the call.
  return launcher(*normal, held.get()) ? HandBack::started : HandBack::not_started;
}

bool is_kept_env_name(std::string_view name) {
  if (!text::valid_utf8(name)) return false;
  return std::any_of(kKeptEnvNames.begin(), kKeptEnvNames.end(),
                     [&](std::string_view kept) { return paths::ascii_iequal(name, kept); });
}

std::vector<std::string> copy_kept_env(std::span<const std::string> block) {
  std::vector<std::string> kept;
  for (const auto& entry : block) {
    // A name may begin with "=" (Windows keeps per-drive directories so); the separator is the next one.
    const std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    if (is_kept_env_name(std::string_view(entry).substr(0, eq))) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> current_env_block() {
  std::vector<std::string> block;
  // The strings are copied, so the block does not change with later changes to the environment. A
  // null environ gives an empty block.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) block.emplace_back(*entry);
  return block;
}

std::expected<void, IoError> launch_detached(const std::string& program, int program_fd) {
  // Success means only that the program was started; how it ends is not reported to the caller.
  QuietCommand command;
  command.program = program;
  command.working_dir = paths::parent(program).value_or(std::string());
  command.program_fd = program_fd;
  command.env = copy_kept_env(current_env_block());
  command.own_session = true;
  // The started child is dropped unwaited: its detached waiter reaps it when it ends.
  auto started = spawn_quiet(command);
  if (!started) return std::unexpected(IoError::from_errno(started.error().value()));
  return {};
}

}  // namespace velquarin_desktop_lib::import_env
