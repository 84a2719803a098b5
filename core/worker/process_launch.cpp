// Finding the worker program, checking a launch description and describing the command.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/worker/process.hpp"

namespace desktop_core::worker::process {

namespace {

class RealFileSystem final : public FileSystemPort {
 public:
  // realpath fails unless the whole path exists, and it writes at most PATH_MAX bytes, which is
  // why the buffer has that size.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) override {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::filesystem::path(buffer);
  }
  // lstat does not follow a final link, so a link to a regular file reports itself as a link and
  // fails S_ISREG, as do directories, pipes and devices.
  bool is_plain_file(const std::filesystem::path& path) override {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }
};

// Component by component: root and every name.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Path iteration folds repeated separators, so "/a//b" equals "/a/b", while a trailing slash
  // adds an empty last component and makes "/a/b/" differ. Names are compared byte for byte,
  // including case.
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts UTF-8 characters (lead bytes) of `text`.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped; every other byte counts as one
    // character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

FileSystemPort& real_file_system() {
  static RealFileSystem fs;
  return fs;
}

std::optional<WorkerLaunch> locate_worker(const std::filesystem::path& executable_path, std::string_view file_name,
                                          FileSystemPort& fs) {
  const auto resolved = fs.resolve(executable_path);
  // Requires the given path to be in final form already. If /opt/app links to /srv/app, then
  // /opt/app/host resolves to /srv/app/host and no worker is located; a relative path fails in the
  // same way.
  if (!resolved || !same_components(*resolved, executable_path)) return std::nullopt;
  if (!resolved->has_parent_path()) return std::nullopt;
  const std::filesystem::path parent = resolved->parent_path();
  // The root directory is its own parent, which the last comparison catches.
  if (parent.empty() || !parent.is_absolute() || parent == *resolved) return std::nullopt;
  // An absolute file_name would replace the parent in this join, so callers pass a bare name.
  std::filesystem::path candidate = parent / file_name;
  if (!fs.is_plain_file(candidate)) return std::nullopt;
  return WorkerLaunch{std::move(candidate), std::nullopt, {}, parent};
}

// Works on the text of the description alone and reads nothing from disk; entry_exists covers
// presence.
CommandCheck check_worker_command(const WorkerLaunch& launch) {
  if (!launch.program.is_absolute()) return CommandCheck::refused;
  if (launch.entry && !launch.entry->is_absolute()) return CommandCheck::refused;
  if (!launch.cwd.is_absolute()) return CommandCheck::refused;
  // A path that ends in a separator names no file.
  if (!launch.program.has_filename()) return CommandCheck::refused;
  // Path names are bytes here; ill-formed sequences cannot hide a ':' or a '.', so they need no repair.
  std::string name = launch.program.filename().string();
  if (name.find(':') != std::string::npos) return CommandCheck::refused;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Trailing dots and spaces are gone by now, so "run.cmd. " is judged as "run.cmd" and refused,
  // while "run.cmd.exe" has the extension "exe" and is accepted. A name with no dot left is
  // accepted.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return CommandCheck::accepted;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (char_count(ext) == 3 && (ascii_iequal(ext, "cmd") || ascii_iequal(ext, "bat"))) return CommandCheck::refused;
  return CommandCheck::accepted;
}

// With an entry present only the entry is looked at, not the program. stat follows links, so a
// dangling link counts as missing.
bool entry_exists(const WorkerLaunch& launch) {
  const std::filesystem::path& file = launch.entry ? *launch.entry : launch.program;
  struct stat info{};
  return ::stat(file.c_str(), &info) == 0;
}

process_port::SpawnRequest worker_command(const WorkerLaunch& launch, const WorkerEnv& env) {
  process_port::SpawnRequest request;
  request.program = launch.program;
  // The entry comes before the other arguments; the program itself is not added here, because the
  // port's spawn puts it first in argv.
  if (launch.entry) request.args.push_back(launch.entry->string());
  request.args.insert(request.args.end(), launch.args.begin(), launch.args.end());
  request.env.reserve(env.pairs().size() + 1);
  for (const auto& pair : env.pairs()) {
    std::string entry(pair.name);
    entry += '=';
    entry += pair.value;
    request.env.push_back(std::move(entry));
  }
  // A probe environment has no token, so the variable is then absent rather than empty.
  if (const auto& token = env.auth_token()) {
    std::string entry = "WS_AUTH_TOKEN=";
    entry.append(reinterpret_cast<const char*>(token->data()), token->size());
    request.env.push_back(std::move(entry));
  }
  request.cwd = launch.cwd;
  request.creation_flags = process_port::kCreateNoWindow;
  return request;
}

}  // namespace desktop_core::worker::process
