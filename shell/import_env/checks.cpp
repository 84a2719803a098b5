/*
 * Answers the import's questions about the system: the Windows version, whether a path is plain
 * and local, which file a descriptor refers to, what a directory lists, and whether the old build
 * is running. File identities come from fstat on open descriptors. DirPort::find joins
 * list_dir_entries with find_dir_entry, while parse_dir_entries fills the same kind of list from
 * raw bytes. old_build_running walks /proc, has view_process collect what can be read of each
 * process and judge_process weigh it, and keeps "cannot tell" apart from "no". Nothing is
 * remembered between calls.
 */
#include "shell/import_env/checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "build_settings.hpp"
#include "core/updater/nsis/path_rules.hpp"
#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/utf16.hpp"
#include "core/util/utf8.hpp"
#include "core/util/whole_file.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/import_env/shortcuts.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace nsis = desktop_core::updater::nsis;
namespace rules = desktop_core::updater::nsis::posix;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using desktop_core::util::UniqueFd;

// Counted in UTF-16 units, not bytes: "é" takes two bytes in UTF-8 but counts as one.
constexpr std::size_t kMaxLocalPathUnits = 259;
// Used by final_path before the stricter limit above: 262 units pass this one and are then refused
// as no local path.
constexpr std::size_t kMaxFinalPathUnits = 264;
constexpr std::size_t kMaxProcesses = 65536;

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Folds A to Z only, so names that differ in the case of any other letter stay different.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The whole text must be digits and fit 64 bits: "", "12a" and "18446744073709551616" all give
// none.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IoError invalid_input(const char* what) { return IoError(ErrorKind::InvalidInput, what); }
IoError invalid_data(const char* what) { return IoError(ErrorKind::InvalidData, what); }

// Counts ticks of 100 nanoseconds from 1601. The Unix epoch becomes 116444736000000000, and 250
// nanoseconds add 2 ticks, the rest being dropped.
std::uint64_t filetime_of(const timespec& time) {
  constexpr std::int64_t kEpochGap = 11644473600;  // seconds from 1601 to 1970
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  // Times before 1601 become 0; past this test the sum is not negative, so the cast to unsigned
  // keeps its value.
  if (time.tv_sec < -kEpochGap) return 0;
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec + kEpochGap);
  // The bound leaves room for the 9,999,999 ticks that the nanoseconds can add, so the result
  // cannot wrap.
  if (seconds > (UINT64_MAX - 9'999'999) / kTicksPerSecond) return UINT64_MAX;
  return seconds * kTicksPerSecond + static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

// The name as UTF-16; a byte that breaks UTF-8 becomes the lone surrogate 0xDC00 + byte, which no converted name
// holds, so that it never matches one.
std::u16string listed_name(std::string_view name) {
  std::u16string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto scalar = desktop_core::util::utf8::decode_at(name, i);
    // The length tells a broken byte from a real U+FFFD in the name, which takes three bytes in
    // UTF-8. A lone byte 0xFF becomes 0xDCFF.
    if (scalar.value == desktop_core::util::utf8::kReplacement && scalar.length == 1) {
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(name[i])));
    } else if (scalar.value >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give 0xD83D and
      // whose lower ten give 0xDE00.
      const char32_t v = scalar.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar.value));
    }
    i += scalar.length;
  }
  return out;
}

// Little-endian: the bytes 01 02 00 00 give 513. Nothing is checked here, so the caller must know
// that four bytes follow the offset. The casts come before the shifts so that the top byte is not
// shifted into an int's sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over, so that must not be closed a
  // second time.
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Unset, empty and not UTF-8 all give none. The value is not checked as a path.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] == '\0' || !platform::linux_ports::text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // A relative value is treated as if the variable were not set.
  if (!value || value[0] != '/') return std::nullopt;
  return rules::normalize_path(value);
}

// A small /proc file; ENOENT and ESRCH mean the process has gone.
enum class ProcRead : std::uint8_t { ok, gone, failed };
ProcRead read_proc(const std::string& path, std::string& text) {
  namespace whole_file = desktop_core::util::whole_file;
  auto read = whole_file::read(path, whole_file::kSmallFileCap);
  if (read) {
    text = std::move(*read);
    return ProcRead::ok;
  }
  // An error without a system code becomes 0 and so counts as failed, not as gone.
  const int code = read.error().os_code().value_or(0);
  return code == ENOENT || code == ESRCH ? ProcRead::gone : ProcRead::failed;
}

// What is known of the process `pid` of the listing, or none when it has gone.
std::optional<ProcessView> view_process(const std::string& pid) {
  ProcessView view;
  const std::string base = "/proc/" + pid;
  std::string comm;
  switch (read_proc(base + "/comm", comm)) {
    case ProcRead::gone:
      return std::nullopt;
    case ProcRead::failed:
      view.name_matches = true;  // it could be the old build
      break;
    case ProcRead::ok:
      // The kernel ends the name with a newline, which would spoil the comparison.
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      view.name_matches = paths::ascii_iequal(comm, kOldExeName);
      break;
  }
  std::string status;
  switch (read_proc(base + "/status", status)) {
    case ProcRead::gone:
      return std::nullopt;
    // same_session stays empty, and judge_process then answers unknown if the name matches.
    case ProcRead::failed:
      break;
    case ProcRead::ok: {
      // "Uid:\t<real>\t<effective>...": the real user's processes are this session's.
      const auto at = status.find("\nUid:");
      if (at == std::string::npos) break;
      const auto start = status.find_first_not_of(" \t", at + 5);
      const auto end = status.find_first_of(" \t\n", start);
      // Without a number after the label start is npos, which substr would answer with an
      // exception, hence the test first.
      const auto uid = start == std::string::npos ? std::nullopt : digits(std::string_view(status).substr(start, end - start));
      if (uid) view.same_session = *uid == ::getuid();
      break;
    }
  }
  // The image is looked up only for this user's processes; judge_process does not need it for the
  // others.
  if (view.same_session == true) {
    std::array<char, PATH_MAX + 1> target{};
    const ssize_t size = ::readlink((base + "/exe").c_str(), target.data(), target.size());
    if (size < 0 && (errno == ENOENT || errno == ESRCH)) return std::nullopt;  // gone, or a zombie: ended
    // readlink adds no terminator and cuts silently, so a full buffer may hold part of a path. The
    // image then stays empty, as it does after errors such as EACCES.
    if (size > 0 && static_cast<std::size_t>(size) < target.size()) {
      view.image = std::string(target.data(), static_cast<std::size_t>(size));
    }
  }
  return view;
}

}  // namespace

VerCommand ver_command(std::optional<std::string_view> system_root) {
  // A missing root, or one that is not a drive path, falls back to the usual directory. "D:\Win"
  // gives "D:\Win\System32\cmd.exe".
  std::string windows = system_root && nsis::is_drive_path(*system_root) ? std::string(*system_root) : "C:\\Windows";
  if (!is_separator(windows.back())) windows += '\\';
  return VerCommand{windows + "System32\\cmd.exe", {"/d", "/c", "ver"}, kCreateNoWindow};
}

// The text comes from a build setting; no command is run here.
std::optional<OsVersion> os_version() { return parse_ver_output(build_settings::kWindowsVersion); }

// Looks at each run of digits and dots in turn. In "[Version 10.0.19045.1]" the run "10.0.19045.1"
// gives 10, 0 and 19045, and its fourth part is not looked at.
std::optional<OsVersion> parse_ver_output(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_not_of("0123456789.", start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Two dots guarantee three fields, so in the loop below only the third can lack a dot after
    // it.
    if (std::count(piece.begin(), piece.end(), '.') < 2) continue;
    std::array<std::uint64_t, 3> fields{};
    bool all = true;
    std::size_t from = 0;
    for (auto& field : fields) {
      const auto dot = piece.find('.', from);
      const auto value = digits(piece.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      // An empty field, as in "1..2", or one too large rejects this run only; the search goes on
      // with the next.
      if (!value) {
        all = false;
        break;
      }
      field = *value;
      from = dot == std::string_view::npos ? piece.size() : dot + 1;
    }
    if (all) return OsVersion{fields[0], fields[1], fields[2]};
  }
  return std::nullopt;
}

// Only the drive form of the verbatim prefix is removed: "\\?\C:\app\x.exe" becomes
// "C:\app\x.exe". Network paths, NT object paths and paths that are not plain give none.
std::optional<std::string> strip_verbatim_prefix(std::string_view path) {
  bool verbatim_drive = false;
  if (path.size() > 3 && is_separator(path[0]) && path.substr(1, 2) == "??" && is_separator(path[3])) {
    return std::nullopt;  // an NT object path
  }
  if (path.size() > 6 && path[0] == '\\') {
    if (path.starts_with("\\\\?\\") && ascii_letter(path[4]) && path[5] == ':' && path[6] == '\\') {
      verbatim_drive = true;
    } else if (is_separator(path[1])) {
      return std::nullopt;  // a network or verbatim network path
    }
  }
  // A verbatim drive path begins with two separators itself, so it is exempt from this test. Any
  // other path carrying the prefix ends here, so the removal below applies to drive paths alone.
  if (!verbatim_drive && (path.size() < 2 || (is_separator(path[0]) && is_separator(path[1])))) return std::nullopt;
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  if (path.size() < 3) return std::nullopt;
  // Measured after the removal, so the prefix does not count towards the limit.
  if (desktop_core::util::utf16::unit_count(path) > kMaxLocalPathUnits || !nsis::is_plain_path(path)) {
    return std::nullopt;
  }
  return std::string(path);
}

namespace posix {

// Nothing is removed here: the path comes back unchanged or not at all.
std::optional<std::string> strip_verbatim_prefix(std::string_view path) {
  if (desktop_core::util::utf16::unit_count(path) > kMaxLocalPathUnits || !rules::is_plain_path(path)) {
    return std::nullopt;
  }
  return std::string(path);
}

}  // namespace posix

std::expected<std::string, IoError> final_path(int fd) {
  std::array<char, PATH_MAX + 1> buffer{};
  // The kernel keeps this link up to date, so it gives the file's present path even after a rename
  // since the open.
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer.data(), buffer.size());
  if (size < 0) return std::unexpected(IoError::last_os_error());
  // A full buffer may hold a cut path, so it is refused instead of being used in part.
  if (static_cast<std::size_t>(size) >= buffer.size()) return std::unexpected(invalid_input("the final path is too long"));
  const std::string_view text(buffer.data(), static_cast<std::size_t>(size));
  if (desktop_core::util::utf16::unit_count(text) > kMaxFinalPathUnits) {
    return std::unexpected(invalid_input("the final path is too long"));
  }
  if (!platform::linux_ports::text::valid_utf8(text)) return std::unexpected(invalid_input("the final path is not UTF-8"));
  auto local = posix::strip_verbatim_prefix(text);
  if (!local) return std::unexpected(invalid_input("the final path is no local path"));
  return *local;
}

// A file whose last name was removed while it is open gives 0, which is an answer; none means that
// fstat failed.
std::optional<std::uint64_t> link_count(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_nlink);
}

// Anything but a regular file gives none. The stamp belongs to the file and not to its name, so
// renaming the file leaves it equal.
std::optional<FileStamp> file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{filetime_of(info.st_mtim), static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size)};
}

FileId inode_file_id(std::uint64_t inode) {
  FileId id{};
  // Lowest byte first: inode 0x0102 gives 02 01 and then zeros. Listing entries are built the same
  // way in list_dir_entries, so the two ids can be compared.
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return id;
}

std::expected<DirIdentity, IoError> file_id(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::last_os_error());
  DirIdentity identity{static_cast<std::uint64_t>(info.st_dev), inode_file_id(info.st_ino)};
  if (desktop_core::import::dir_port::is_unusable_id(identity.file_id)) {
    return std::unexpected(invalid_data("the file id is unusable"));
  }
  return identity;
}

std::expected<DirIdentity, IoError> dir_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::last_os_error());
  // DirPort::open can hand over a link itself, since it does not follow one; such a descriptor is
  // refused here.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(invalid_input("not a directory"));
  return file_id(fd);
}

bool open_regular_file(const std::string& path) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return false;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char first[2];
  ssize_t got = -1;
  do {
    // Opening alone does not prove that the content can be read, so a read is tried. An empty file
    // returns 0 and passes; a read interrupted by a signal is repeated.
    got = ::read(fd.get(), first, sizeof first);
  } while (got < 0 && errno == EINTR);
  return got >= 0 || errno == EPIPE;
}

// The roots come in a fixed order, may repeat, and are not checked for existence.
std::vector<std::string> install_roots() {
  std::vector<std::string> roots;
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "USERPROFILE", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    if (auto value = env_value(name)) roots.push_back(std::move(*value));
  }
  const auto home = env_dir("HOME");
  if (home) roots.push_back(*home);
  if (auto data = env_dir("XDG_DATA_HOME")) {
    roots.push_back(*data);
  } else if (home) {
    roots.push_back(paths::join(*home, ".local/share"));
  }
  if (auto config = env_dir("XDG_CONFIG_HOME")) {
    roots.push_back(*config);
  } else if (home) {
    roots.push_back(paths::join(*home, ".config"));
  }
  for (const char* system : {"/usr", "/usr/local", "/opt"}) roots.emplace_back(system);
  return roots;
}

ProcessVerdict judge_process(std::string_view dir, const ProcessView& process) {
  // A process that cannot be examined matters only if it bears the old build's name; otherwise one
  // unreadable process would leave the whole answer open.
  const auto unknown = process.name_matches ? ProcessVerdict::unknown : ProcessVerdict::not_it;
  if (!process.same_session) return unknown;
  // A process known to belong to another user is ruled out, even if its name matches.
  if (!*process.same_session) return ProcessVerdict::not_it;
  if (!process.image || !platform::linux_ports::text::valid_utf8(*process.image) ||
      !rules::normalize_path(*process.image)) {
    return unknown;
  }
  // Case ignored: a miss here would let the uninstaller run under the running old build.
  return rules::path_is_ancestor_ignoring_case(dir, *process.image) ? ProcessVerdict::inside : ProcessVerdict::not_it;
}

// Answers 1 when a process runs from the directory, 0 when none does, and 2 when that cannot be
// settled.
std::uint8_t old_build_running(std::string_view install_dir) {
  if (!rules::normalize_path(paths::join(install_dir, kOldExeName))) return 2;
  const int listing_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return 2;
  // On success the stream owns the descriptor; on failure it is still ours and is closed below.
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return 2;
  }
  const std::string self = std::to_string(::getpid());
  std::size_t listed = 0;
  bool unknown = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return 2;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // This process is counted too, because the test for it comes afterwards.
    if (++listed > kMaxProcesses) return 2;
    if (name == self) continue;
    const auto view = view_process(std::string(name));
    if (!view) continue;
    switch (judge_process(install_dir, *view)) {
      case ProcessVerdict::inside:
        // One match settles it, even if earlier processes could not be judged.
        return 1;
      case ProcessVerdict::unknown:
        unknown = true;
        break;
      case ProcessVerdict::not_it:
        break;
    }
  }
  return unknown ? 2 : 0;
}

// Reads a chain of records: the offset to the next at 0, attributes at 56, the name's length in
// bytes at 60, the file id at 72 and the name at 88. Entries are appended, so those read before an
// error stay in the caller's vector.
std::expected<void, IoError> parse_dir_entries(std::span<const std::uint8_t> buffer, std::vector<DirEntry>& entries) {
  constexpr std::size_t kHeader = 64;
  constexpr std::size_t kNameAt = 88;
  std::size_t at = 0;
  for (;;) {
    // The first test keeps the subtraction from wrapping when the last offset led past the end.
    if (at > buffer.size() || buffer.size() - at < kHeader) return std::unexpected(invalid_data("a listing record is cut"));
    const auto record = buffer.subspan(at);
    const std::uint32_t next = read_u32(record, 0);
    const std::uint32_t attributes = read_u32(record, 56);
    const std::uint32_t name_bytes = read_u32(record, 60);
    // The size is tested first, so the subtraction cannot wrap. A record of 92 bytes has room for
    // a name of 4 bytes, which is two UTF-16 units.
    if (record.size() < kNameAt || name_bytes == 0 || name_bytes % 2 != 0 || name_bytes > record.size() - kNameAt) {
      return std::unexpected(invalid_data("a listing record's name does not fit"));
    }
    // Entries already in the vector count too, so the limit holds across several buffers.
    if (entries.size() >= kMaxDirEntries) return std::unexpected(invalid_data("the listing has too many entries"));
    DirEntry entry;
    std::copy_n(record.begin() + 72, entry.file_id.size(), entry.file_id.begin());
    for (std::size_t i = 0; i < name_bytes; i += 2) {
      entry.name.push_back(static_cast<char16_t>(record[kNameAt + i] | record[kNameAt + i + 1] << 8));
    }
    entry.attributes = attributes;
    entries.push_back(std::move(entry));
    if (next == 0) return {};
    // The next record must start behind this one's name, so with a 4-byte name the offset is at
    // least 92. Each step moves forward, which guarantees that the loop ends.
    if (next < kNameAt + name_bytes || at > SIZE_MAX - next) {
      return std::unexpected(invalid_data("a listing record's next offset is impossible"));
    }
    at += next;
  }
}

std::expected<std::vector<DirEntry>, IoError> list_dir_entries(int dir) {
  // Reopens the directory because an O_PATH descriptor cannot be read. The new descriptor also has
  // a read position of its own, so each listing starts at the beginning.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
  if (!listing) {
    // Saved before the close, which could overwrite errno.
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return entries;
    }
    if (entries.size() >= kMaxDirEntries) return std::unexpected(invalid_data("the listing has too many entries"));
    unsigned char type = entry->d_type;
    // Some file systems do not report a type with the entry, so it is asked for here, without
    // following links. If the entry has vanished by then, the whole listing fails.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::last_os_error());
      }
      // Whatever is neither a directory nor a link, pipes and devices included, is treated as a
      // plain file with no attributes.
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    const std::uint32_t attributes = type == DT_DIR ? kAttributeDirectory : type == DT_LNK ? kAttributeReparsePoint : 0;
    entries.push_back(DirEntry{inode_file_id(entry->d_ino), listed_name(entry->d_name), attributes});
  }
}

// An empty optional means that the name is not there; an error means that the listing cannot
// answer, so callers must keep the two apart.
std::expected<std::optional<FoundEntry>, IoError> find_dir_entry(std::span<const DirEntry> entries,
                                                                 std::string_view name) {
  if (entries.empty()) return std::unexpected(invalid_data("the listing is empty"));
  const auto wanted = desktop_core::util::utf16::from_utf8(name);
  if (!wanted) return std::unexpected(invalid_input("the name is not UTF-8"));
  const DirEntry* found = nullptr;
  for (const auto& entry : entries) {
    // The sizes are compared first, so std::equal does not read past the wanted name.
    const bool same = entry.name.size() == wanted->size() &&
                      std::equal(entry.name.begin(), entry.name.end(), wanted->begin(),
                                 [](char16_t a, char16_t b) { return fold(a) == fold(b); });
    if (!same) continue;
    // A file system that tells case apart may hold both "App" and "app". Neither is chosen, so the
    // search runs to the end of the listing before it answers.
    if (found) return std::unexpected(invalid_data("two entries have the name"));
    found = &entry;
  }
  if (!found) return std::optional<FoundEntry>();
  if (desktop_core::import::dir_port::is_unusable_id(found->file_id)) {
    return std::unexpected(invalid_data("the entry's file id is unusable"));
  }
  // A link does not carry the directory attribute, so it is reported as no directory even when it
  // points to one.
  return std::optional<FoundEntry>(FoundEntry{found->file_id, (found->attributes & kAttributeDirectory) != 0});
}

std::expected<UniqueFd, IoError> DirPort::open(const std::filesystem::path& dir) const {
  if (dir.native().find('\0') != std::string::npos) return std::unexpected(invalid_input("the path holds a NUL"));
  // O_PATH opens a final link itself and never blocks on what it names; the listing opens the directory again.
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<DirIdentity, IoError> DirPort::identity(int dir) const { return dir_identity(dir); }

std::expected<std::optional<FoundEntry>, IoError> DirPort::find(int dir, std::string_view name) const {
  // The directory is listed afresh on each call, so the answer follows changes made since the last
  // one.
  const auto entries = list_dir_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  return find_dir_entry(*entries, name);
}

// The qualified name reaches the free function; unqualified, the call would find this member again
// and recurse.
std::expected<DirIdentity, IoError> DirPort::file_id(int fd) const { return import_env::file_id(fd); }

}  // namespace velquarin_desktop_lib::import_env
