// The activation request's sweep and take over a data directory holding entries the input describes: the sweep
// removes exactly the old temp files and links, the take exactly the request (a file, a link or an empty
// directory), and nothing else there or outside the directory is touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/app/activation_request.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace ar = desktop_core::app::activation_request;
namespace fs = std::filesystem;

// Handed to the sweep in place of a clock reading, and the base of the planned times, so one input
// gives the same ages on each run.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// The kind byte's low three bits, taken modulo 6, are cast to this order (2 is full_dir; 6 and 7
// wrap to file and empty_dir), so reordering would change what kept inputs replay.
enum class Made : std::uint8_t { file, empty_dir, full_dir, link_to_file, link_to_dir, dangling_link };

struct Planned {
  Made made;
  std::int64_t written_ms;
};

// A scratch directory per process: data/ is the data directory, outside/ holds what links point at.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vq-fuzz-activation-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    fs::create_directory(data());
    fs::create_directory(outside());
    fs::create_directory(outside() / "kept-dir");
    write_file(outside() / "kept", "kept");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path data() const { return base_ / "data"; }
  fs::path outside() const { return base_ / "outside"; }

  // remove_all takes a link itself and not its target, so what stands in outside/ survives the
  // clearing between inputs.
  void clear_data() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(data(), ignored)) fs::remove_all(entry.path(), ignored);
  }

  static bool write_file(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return written;
  }

 private:
  fs::path base_;
};

// Splits toward the lower second, since utimensat takes no negative nanoseconds: -1 ms first gives
// second 0 and remainder -1, then second -1 and 999 ms, which is 999,000,000 ns.
bool set_written(const fs::path& path, std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  const timespec times[2] = {{static_cast<time_t>(sec), rem * 1'000'000}, {static_cast<time_t>(sec), rem * 1'000'000}};
  // Sets the link's own time; following it would change a target in outside/ and fail for a
  // dangling link.
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool make(const Scratch& scratch, const fs::path& path, Made made) {
  std::error_code error;
  switch (made) {
    case Made::file: return Scratch::write_file(path, "");
    case Made::empty_dir: return fs::create_directory(path, error);
    // The child goes in here, before the caller sets the time, as adding it updates the
    // directory's own modification time.
    case Made::full_dir: return fs::create_directory(path, error) && Scratch::write_file(path / "child", "");
    case Made::link_to_file: fs::create_symlink(scratch.outside() / "kept", path, error); break;
    case Made::link_to_dir: fs::create_symlink(scratch.outside() / "kept-dir", path, error); break;
    case Made::dangling_link: fs::create_symlink(scratch.outside() / "missing", path, error); break;
  }
  return !error;
}

bool is_directory(Made made) { return made == Made::empty_dir || made == Made::full_dir; }

}  // namespace

Broken activation_request(std::string_view input) {
  static const Scratch scratch;
  scratch.clear_data();

  // Records of [kind][written: 3 bytes, a signed offset in ms before now][name length][name]. The kind's low
  // bits pick what is made; 0x08 puts the time before the Unix epoch instead. "/" and NUL in names become "_".
  std::map<std::string, Planned> planned;
  std::size_t at = 0;
  while (planned.size() < 8 && input.size() - at >= 5) {
    const auto kind = static_cast<unsigned char>(input[at]);
    std::int32_t offset = static_cast<unsigned char>(input[at + 1]) | (static_cast<unsigned char>(input[at + 2]) << 8) |
                          (static_cast<unsigned char>(input[at + 3]) << 16);
    // Sign extension of 24 bits: FF FF FF reads as 16777215 and becomes -1, one millisecond after
    // now. Offsets span about 2 hours 20 minutes either way.
    if (offset & 0x800000) offset -= 0x1000000;
    // A length past the end is cut to the bytes left, so at never passes input.size() and the
    // subtraction in the loop condition cannot wrap.
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(input[at + 4]), input.size() - at - 5);
    std::string name(input.substr(at + 5, length));
    at += 5 + length;
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    // A repeated name keeps its first record; a skipped record has already moved at forward, so
    // the loop still ends.
    if (name.empty() || name == "." || name == ".." || planned.contains(name)) continue;
    // The extra -1 keeps the time before the epoch even for offset 0: offset 5 gives -6 with 0x08
    // set, and kNowMs - 5 without.
    const Planned plan{static_cast<Made>((kind & 7) % 6),
                       (kind & 0x08) != 0 ? -1 - std::abs(std::int64_t{offset}) : kNowMs - offset};
    const fs::path path = scratch.data() / name;
    if (!make(scratch, path, plan.made) || !set_written(path, plan.written_ms)) {
      return fmt::format("the scratch entry {:?} could not be made", name);
    }
    planned.emplace(std::move(name), plan);
  }

  std::map<std::string, Planned> left = planned;
  std::size_t swept = 0;
  for (auto it = left.begin(); it != left.end();) {
    const std::int64_t written = it->second.written_ms;
    // A time before the epoch counts as the epoch, so its age is kNowMs; a time after now counts
    // as age 0.
    const std::int64_t age = written < 0 ? kNowMs : std::max<std::int64_t>(0, kNowMs - written);
    // Strictly older: an entry aged exactly kLeftoverAgeMs stays, as does a directory of any age
    // under the temp prefix.
    if (it->first.starts_with(ar::kTempPrefix) && !is_directory(it->second.made) &&
        age > static_cast<std::int64_t>(ar::kLeftoverAgeMs)) {
      ++swept;
      it = left.erase(it);
    } else {
      ++it;
    }
  }
  const std::size_t removed = ar::sweep_leftovers(scratch.data(), static_cast<std::uint64_t>(kNowMs));
  if (removed != swept) return fmt::format("the sweep removed {} entries, {} were old temp entries", removed, swept);

  ar::TakeOutcome want = ar::TakeOutcome::None;
  // A directory with a child is due to answer Failed and stays in left; an empty directory or a
  // link of any kind goes with RemovedOther, and only a plain file counts as Taken.
  if (auto it = left.find(std::string(ar::kRequestName)); it != left.end()) {
    if (it->second.made == Made::full_dir) {
      want = ar::TakeOutcome::Failed;
    } else {
      want = it->second.made == Made::file ? ar::TakeOutcome::Taken : ar::TakeOutcome::RemovedOther;
      left.erase(it);
    }
  }
  const ar::TakeOutcome taken = ar::take_request(scratch.data());
  if (taken != want) {
    return fmt::format("the take answered {}, {} was due", static_cast<int>(taken), static_cast<int>(want));
  }

  std::error_code error;
  std::size_t present = 0;
  for (const auto& entry : fs::directory_iterator(scratch.data(), error)) {
    ++present;
    if (!left.contains(entry.path().filename().string())) {
      return fmt::format("{:?} is left, it was due to go", entry.path().filename().string());
    }
  }
  if (error) return "the data directory could not be listed";
  // Each listed name was found in left, so equal counts mean the two sets are the same.
  if (present != left.size()) return "an entry that was due to stay is gone";
  for (const auto& [name, plan] : left) {
    if (plan.made == Made::full_dir && !fs::exists(scratch.data() / name / "child")) return "a directory lost its file";
  }
  // The size of 4 is that of the text "kept", written when the scratch directory was made.
  if (!fs::is_regular_file(scratch.outside() / "kept") || fs::file_size(scratch.outside() / "kept", error) != 4 ||
      !fs::is_directory(scratch.outside() / "kept-dir")) {
    return "something a link points at was touched";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
