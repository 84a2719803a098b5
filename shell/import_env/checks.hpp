#pragma once

// The probes and checks of the import environment that the import, the Electron clean-up, the bridge
// confirmation and the updater's file-system port rely on: the operating system's version, local path rules,
// identities of open files and directories, a readable-file probe, the environment's install roots, whether the
// old build runs, and a directory port that finds one entry of a directory by name. All are synchronous, run on
// the caller's thread and never log.
//
// Windows text stays Windows text (the version command, strip_verbatim_prefix); what meets this machine's file
// system works on POSIX paths and descriptors. An identity here is (st_dev, st_ino): the device for the volume
// serial, the inode number in the file id's low eight bytes. A link stands for a reparse point.
//
// The web view runtime's version is the one the start reads: the GTK shell's engine_version (the WebKitGTK
// version the program links), handed on by the wiring.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/dir_port.hpp"
#include "core/util/io.hpp"

namespace velquarin_desktop_lib::import_env {

struct OsVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t build = 0;
  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

// The Windows version probe's command as Windows text.
struct VerCommand {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t creation_flags = 0;
  friend bool operator==(const VerCommand&, const VerCommand&) = default;
};
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
// The Windows directory (SystemRoot when it is an absolute drive path, else "C:\Windows") joined with
// "System32\cmd.exe"; the arguments "/d", "/c", "ver"; CREATE_NO_WINDOW. It runs for at most kVerLimit.
VerCommand ver_command(std::optional<std::string_view> system_root);
inline constexpr std::chrono::seconds kVerLimit{5};

// The operating system's version. There is no "ver" to run here: the answer is the Windows version this build is
// configured to report (the build setting VQ_WINDOWS_VERSION), read as the command's output would be.
std::optional<OsVersion> os_version();
// The first run of digits and dots with at least two dots whose first three fields are numbers of 64 bits; none
// when no run has them.
std::optional<OsVersion> parse_ver_output(std::string_view text);

// A local drive path (Windows text): "\\?\" dropped before "X:\"; refused: NT object paths, network and
// verbatim network paths, relative paths, a bare drive root, more than 259 characters, and any component that is
// no plain name ("." and ".." and empty ones among them).
std::optional<std::string> strip_verbatim_prefix(std::string_view path);

namespace posix {
// The same rule on this machine's paths: "/" and more, at most 259 characters, every component a plain name.
std::optional<std::string> strip_verbatim_prefix(std::string_view path);
}  // namespace posix

// The open descriptor's final path, under the rule above; InvalidInput when it needs more than 264 UTF-16 units,
// is not UTF-8 or fails the rule; the system's error when it cannot be read.
std::expected<std::string, desktop_core::util::io::IoError> final_path(int fd);
// The file's number of hard links; none when its information cannot be read.
std::optional<std::uint64_t> link_count(int fd);

// The identity and stamp of a regular file; equal stamps mean the same file, unchanged in size and last write.
struct FileStamp {
  std::uint64_t last_write_time = 0;  // the modification time as a FILETIME count (100 ns since 1601)
  std::uint64_t volume_serial = 0;    // st_dev
  std::uint64_t file_index = 0;       // st_ino
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of an open regular file; none for anything else (a directory, a link) or when it cannot be read.
std::optional<FileStamp> file_identity(int fd);

using desktop_core::import::dir_port::DirIdentity;
using desktop_core::import::dir_port::FileId;
using desktop_core::import::dir_port::FoundEntry;

// The file id of an inode number: its eight bytes, least significant first, then zeros.
FileId inode_file_id(std::uint64_t inode);
// The identity of an open directory: InvalidInput for anything but a directory that is no link, InvalidData for an
// unusable id, the system's error when it cannot be read.
std::expected<DirIdentity, desktop_core::util::io::IoError> dir_identity(int fd);
// The identity of any open descriptor; InvalidData for an unusable id.
std::expected<DirIdentity, desktop_core::util::io::IoError> file_id(int fd);

// Whether the path (links followed) opens for reading as a regular file and its first two bytes read.
bool open_regular_file(const std::string& path);

// The directories that an install directory may neither equal nor contain: LOCALAPPDATA, APPDATA, USERPROFILE,
// ProgramFiles, ProgramFiles(x86) and ProgramW6432, in that order, each when set, UTF-8 and not empty; then this
// machine's own: HOME, the XDG data and config homes, /usr, /usr/local and /opt.
std::vector<std::string> install_roots();

// What the walk over the processes learns of one process of this user (a process of this user stands for one of
// this logon session).
struct ProcessView {
  bool name_matches = false;         // its image name is "Velquarin.exe" in any ASCII case, or cannot be read
  std::optional<bool> same_session;  // none: it cannot be read
  std::optional<std::string> image;  // its image path; none: it cannot be read
};
enum class ProcessVerdict : std::uint8_t { not_it, inside, unknown };
// inside when its image lies in `dir` (components compared ignoring ASCII case), whatever its name; unknown when
// it has the old build's name and cannot be examined; else not_it.
ProcessVerdict judge_process(std::string_view dir, const ProcessView& process);
// Whether the old build runs from the install directory: 0 no, 1 yes, 2 unknown (the directory does not
// normalise, the processes cannot be listed or more than 65536 are, or a process of the old build's name cannot
// be examined). Processes that end during the walk are skipped; no 8.3 names here.
std::uint8_t old_build_running(std::string_view install_dir);

// One entry of a directory listing.
struct DirEntry {
  FileId file_id{};
  std::u16string name;  // as the system gives it; a byte of a name that breaks UTF-8 is the lone surrogate 0xDC00 + byte
  std::uint32_t attributes = 0;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::size_t kMaxDirEntries = 4096;

// Appends the FILE_ID_EXTD_DIR_INFO records of one listing buffer (next-entry offset at 0, attributes at 56, name
// length in bytes at 60, file id at 72, name at 88, little-endian) to `entries`; InvalidData for a record that
// does not fit, a name length of 0 or odd, a next offset that stops short of its record's end or overflows, or
// more than kMaxDirEntries entries in all.
std::expected<void, desktop_core::util::io::IoError> parse_dir_entries(std::span<const std::uint8_t> buffer,
                                                                       std::vector<DirEntry>& entries);
// The entries of an open directory, "." and ".." included; InvalidData above kMaxDirEntries.
std::expected<std::vector<DirEntry>, desktop_core::util::io::IoError> list_dir_entries(int dir);
// The entry whose name equals `name` (UTF-8) unit by unit after folding A to Z to a to z on both sides; none for
// no such entry. InvalidData for an empty listing, a second match or an unusable id; InvalidInput for a name that
// is not UTF-8.
std::expected<std::optional<FoundEntry>, desktop_core::util::io::IoError> find_dir_entry(
    std::span<const DirEntry> entries, std::string_view name);

// The directory port on this machine's file system. Stateless.
class DirPort final : public desktop_core::import::dir_port::DirPort {
 public:
  std::expected<desktop_core::util::UniqueFd, desktop_core::util::io::IoError> open(
      const std::filesystem::path& dir) const override;
  std::expected<DirIdentity, desktop_core::util::io::IoError> identity(int dir) const override;
  std::expected<std::optional<FoundEntry>, desktop_core::util::io::IoError> find(int dir,
                                                                                std::string_view name) const override;
  std::expected<DirIdentity, desktop_core::util::io::IoError> file_id(int fd) const override;
};

}  // namespace velquarin_desktop_lib::import_env
