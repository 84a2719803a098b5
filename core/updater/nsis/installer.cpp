/*
 * Copies a downloaded installer into a candidates directory, checks the copy through a handle that
 * stays open, and later starts that copy. A candidate is made by stage and ends in launch or
 * discard; its tokens share one HeldCandidate, whose file lock orders verify, launch and discard
 * among threads. Stage, verify and launch each prove that the path still leads to the held handle.
 * The run tag and the sentinel binding are set once per object and shared by its stages. The sweep
 * knows leftovers by the names that stage and preflight build, so builders and matchers must
 * change together.
 */
#include "core/updater/nsis/installer.hpp"

#include <algorithm>
#include <charconv>

#include "core/log/log.hpp"
#include "core/updater/held_file_error.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::updater::nsis {

namespace {

using util::io::ErrorKind;
using util::io::IoError;
using Tag = FailureStage::Tag;
using Staging = FailureStage::Staging;
using machine::ManualReason;

constexpr std::string_view kCandidatesDirName = "candidates";
constexpr std::string_view kSentinelPrefix = ".held-";
constexpr std::string_view kProbePrefix = ".velquarin-probe-";
// Joins the end of expected_installer_name's stem to the ".candidate-" that stage appends; if
// either changes alone, the sweep no longer recognises candidates.
constexpr std::string_view kCandidateMark = "_x64-setup.candidate-";

std::unexpected<FailureStage> fail(Tag tag) { return std::unexpected(FailureStage::of(tag)); }
std::unexpected<FailureStage> fail(Staging which) { return std::unexpected(FailureStage::staging(which)); }

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = util::utf8::decode_at(text, i);
    // A genuine U+FFFD takes three bytes in UTF-8, so a replacement of length 1 marks a malformed
    // byte and not a character of the text.
    if (scalar.value == util::utf8::kReplacement && scalar.length == 1) return false;
    i += scalar.length;
  }
  return true;
}

// The path as text, when it is UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

// Tells a path that leads nowhere from a passing read error: callers answer the first with changed
// or a refusal, the second with io or transient.
bool names_missing_place(const IoError& error) {
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::InvalidInput ||
         error.kind() == ErrorKind::InvalidFilename;
}

// Shared by the expected installer name and the sweep's prefix, so that both spell a product name
// with spaces the same way.
std::string spaces_as_hyphens(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

// Decimal digits without a leading zero that fit 64 bits.
bool is_counter(std::string_view text) {
  if (text.empty() || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t value = 0;
  // The digits alone do not bound the value: 18446744073709551615 passes, while
  // 18446744073709551616 makes from_chars report an out-of-range error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The candidate's tag, when the name is a candidate of `prefix`:
// "<prefix>_<version>_x64-setup.candidate-<tag>-<n>.exe".
std::optional<std::string_view> candidate_tag(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '_') return std::nullopt;
  const std::string_view rest = name.substr(prefix.size() + 1);
  const std::size_t mark = rest.find(kCandidateMark);
  if (mark == std::string_view::npos || !util::version::Version::parse(rest.substr(0, mark))) return std::nullopt;
  std::string_view tail = rest.substr(mark + kCandidateMark.size());
  if (!tail.ends_with(".exe")) return std::nullopt;
  tail.remove_suffix(4);
  // Example: "My-App_1.2.3_x64-setup.candidate-0123456789abcdef-7.exe" leaves the tail
  // "0123456789abcdef-7", which is 16 tag characters, the hyphen at index 16 and one digit. That
  // makes 18 the shortest valid length, and the size test must come first because the index and
  // the substrings rely on it.
  if (tail.size() < 18 || tail[16] != '-' || !is_tag16(tail.substr(0, 16)) || !is_counter(tail.substr(17))) {
    return std::nullopt;
  }
  return tail.substr(0, 16);
}

std::optional<std::string_view> sentinel_tag(std::string_view name) {
  if (!name.starts_with(kSentinelPrefix) || !is_tag16(name.substr(kSentinelPrefix.size()))) return std::nullopt;
  return name.substr(kSentinelPrefix.size());
}

}  // namespace

// The unnamed argument makes the caller show that it holds the file lock, so the pins lock is
// taken inside that one. The list is left empty: a second call gets no pins, and the caller
// decides when the handles close.
std::vector<HandleBox> HeldCandidate::take_pins(const LockedFile&) {
  std::lock_guard guard(pins_lock_);
  return std::exchange(pins_, {});
}

// Moves the file handle and the pins into the launched slot, where they stay open as long as this
// object lives. Since `open` turns false, a later verify or launch answers changed and discard no
// longer removes the file. A repeated call keeps the first slot.
void HeldCandidate::mark_launched(const LockedFile&, std::vector<HandleBox> pins) {
  if (launched_) return;
  file_.open = false;
  launched_.emplace(Launched{std::move(file_.handle), std::move(pins)});
}

// "My App" at 1.2.3 gives "My-App_1.2.3_x64-setup.exe". The stage compares the manifest's file
// name with this text exactly.
std::string expected_installer_name(std::string_view product_name, const util::version::Version& version) {
  return spaces_as_hyphens(product_name) + "_" + version.fmt() + "_x64-setup.exe";
}

// Feeds the bytes to the verifier from the held handle, not from a newly opened file, and then
// compares the version resource with the offer. A failed signature is changed, a read error or a
// cancel is io, a wrong product is identity and a wrong version is version. The file lock is held
// for the whole read, because the handle has one read position.
std::expected<VersionStrings, FailureStage> verify_held_bytes(const FsPort& fs, HeldCandidate& candidate,
                                                              const HeldBytesCheck& check,
                                                              const rt::CancelToken& cancel) {
  {
    auto verifier = SignatureVerifier::start(*check.key, *check.signature);
    if (!verifier) return fail(Tag::changed);
    auto file = candidate.lock_file();
    if (!file->open || !file->handle) return fail(Tag::changed);
    // The signature covers the file from its first byte, wherever the copy left the read position.
    if (!fs.rewind(*file->handle)) return fail(Tag::io);
    std::vector<std::uint8_t> block(kHeldBlock);
    std::uint64_t total = 0;
    for (;;) {
      if (cancel.is_cancelled()) return fail(Tag::io);
      const auto got = fs.read(*file->handle, block);
      if (!got) {
        // An interrupted read delivered nothing, so it is repeated without touching the total; the
        // loop head still sees a cancel between the attempts.
        if (got.error().kind() == ErrorKind::Interrupted) continue;
        return fail(Tag::io);
      }
      if (*got == 0) break;
      total += *got;
      // Checked before the block is fed, so a file of exactly kHeldBytesCap bytes passes and one
      // byte more ends the check.
      if (total > kHeldBytesCap) return fail(Tag::changed);
      if (!verifier->feed(std::span<const std::uint8_t>(block.data(), *got))) return fail(Tag::changed);
    }
    if (!verifier->finish()) return fail(Tag::changed);
  }
  auto strings = fs.file_version(candidate.path());
  // The resource must carry the product name with its spaces; the hyphenated form belongs to file
  // names alone.
  if (!strings || strings->product_name != check.product_name) return fail(Tag::identity);
  if (strings->product_version != check.version.fmt()) return fail(Tag::version);
  return std::move(*strings);
}

NsisInstaller::NsisInstaller(std::filesystem::path current_exe, std::filesystem::path staging_dir,
                             PublicKey public_key, std::string product_name, Ports ports, const PathForm& form)
    : current_exe_(std::move(current_exe)),
      staging_dir_(std::move(staging_dir)),
      public_key_(std::move(public_key)),
      product_name_(std::move(product_name)),
      ports_(std::move(ports)),
      form_(form) {}

// Asks for the install location at each call and keeps no copy, which is how verify and launch
// notice that it moved. Malformed location data is refused for good, any other read error counts
// as transient, and the validation also gets the running executable's path to judge the location
// by.
std::expected<std::string, InstallDirClass> NsisInstaller::locate_install_dir() const {
  const auto location = ports_.fs->install_location(product_name_);
  if (!location) {
    return std::unexpected(location.error().kind() == ErrorKind::InvalidData ? InstallDirClass::refused
                                                                             : InstallDirClass::transient);
  }
  const auto exe = path_text(current_exe_);
  if (!exe) return std::unexpected(InstallDirClass::refused);
  return form_.validate_install_dir(*location, *exe,
                                    [this](const std::string& path) { return ports_.fs->canonical_path(path); });
}

// Asks for kSpaceNeeded in the install and the staging directory separately; the needs are not
// added up when both lie on one volume. False means too little space, an error that the space
// could not be read.
IoResult<bool> NsisInstaller::check_free_space(const std::string& install_dir) const {
  for (const std::filesystem::path& path : {std::filesystem::path(install_dir), staging_dir_}) {
    const auto free = ports_.fs->free_space(path);
    if (!free) return std::unexpected(free.error());
    if (*free < kSpaceNeeded) return false;
  }
  return true;
}

// The random source is called outside the lock, so two first callers may both draw a tag. The
// second test under the lock keeps the first one stored, and both return it; a failed draw stores
// nothing and the next call tries again.
std::optional<std::string> NsisInstaller::run_tag() {
  {
    std::lock_guard guard(once_lock_);
    if (run_tag_) return run_tag_;
  }
  auto made = util::ids::random_hex(*ports_.random, 8);
  if (!made) return std::nullopt;
  std::lock_guard guard(once_lock_);
  if (!run_tag_) run_tag_ = std::string(made->view());
  return run_tag_;
}

// Answers transient where a later try may succeed and refused, with its reason, where the user has
// to install by hand. Elevation is judged first, before the probe and the staging directory touch
// the disk.
PreflightVerdict NsisInstaller::preflight() {
  const auto elevated = ports_.elevation->is_elevated();
  if (!elevated) {
    VQ_WARN(kLogTarget, "updater: the token of this process cannot be read", {"code", "elevation_unreadable"});
    return PreflightVerdict::transient();
  }
  if (*elevated) {
    VQ_INFO(kLogTarget, "updater: an elevated process does not install in place", {"code", "process_elevated"});
    return PreflightVerdict::refused(ManualReason::elevated);
  }

  const auto install_dir = locate_install_dir();
  if (!install_dir) {
    return install_dir.error() == InstallDirClass::transient ? PreflightVerdict::transient()
                                                             : PreflightVerdict::refused(ManualReason::not_a_bundle);
  }

  // The probe's name takes the form that the full sweep looks for in the install directory, so a
  // probe left behind can be removed later.
  const auto probe_tag = util::ids::random_hex(*ports_.random, 8);
  if (!probe_tag) return PreflightVerdict::transient();
  const auto writable =
      ports_.fs->probe_writable(std::filesystem::path(*install_dir) / (std::string(kProbePrefix) +
                                                                       std::string(probe_tag->view())));
  if (!writable) return PreflightVerdict::transient();
  if (!*writable) return PreflightVerdict::refused(ManualReason::parent_not_writable);

  if (const auto plain = ports_.fs->ensure_plain_dir(staging_dir_); !plain) {
    VQ_WARN(kLogTarget, "updater: the staging directory is not usable",
            {"code", plain.error().kind() == ErrorKind::InvalidInput ? "updates_dir_link" : "updates_dir_failed"});
    return PreflightVerdict::transient();
  }

  const auto refuse_staging = [](std::string_view code, PreflightVerdict verdict) {
    VQ_WARN(kLogTarget, "updater: the canonical form of the staging directory is refused", {"code", code});
    return verdict;
  };
  if (!path_text(staging_dir_)) {
    return refuse_staging("updates_dir_not_local", PreflightVerdict::refused(ManualReason::not_a_bundle));
  }
  // Only whether the path resolves matters here; the stage resolves it again and works with that
  // result.
  if (const auto canonical = ports_.fs->canonical_path(staging_dir_); !canonical) {
    return names_missing_place(canonical.error())
               ? refuse_staging("updates_dir_not_local", PreflightVerdict::refused(ManualReason::not_a_bundle))
               : refuse_staging("updates_dir_unreadable", PreflightVerdict::transient());
  }

  const auto space = check_free_space(*install_dir);
  if (!space) return PreflightVerdict::transient();
  if (!*space) return PreflightVerdict::refused(ManualReason::no_space);
  return PreflightVerdict::ready();
}

// Proves that `path` reaches the file behind `handle`: the path is already canonical, the file
// found through the pinned parents has the same identity, it has one link, and the handle reports
// the same path. Returns the parents' handles, and the proof holds on to them only as long as the
// caller keeps them. Failed reads give io, a mismatch gives changed.
std::expected<std::vector<HandleBox>, FailureStage> NsisInstaller::bind_name_checks(
    const std::filesystem::path& path, const FileIdentity& identity, const FileHandle& handle) const {
  const auto text = path_text(path);
  if (!text) return fail(Tag::io);
  const auto canonical = ports_.fs->canonical_path(path);
  if (!canonical) return fail(names_missing_place(canonical.error()) ? Tag::changed : Tag::io);
  if (!form_.same_path_text(*canonical, *text)) return fail(Tag::changed);

  auto pinned = ports_.fs->pin_parents(path);
  using Outcome = PinnedParents::Outcome;
  if (pinned.outcome == Outcome::chain_error) return fail(Tag::io);
  if (pinned.outcome != Outcome::pinned || pinned.identity != identity) return fail(Tag::changed);

  const auto links = ports_.fs->link_count(handle);
  if (!links) return fail(Tag::io);
  // A second hard link would give the same file another name, which the pinned parents do not
  // cover.
  if (*links != 1) return fail(Tag::changed);

  const auto final_path = ports_.fs->handle_path(handle);
  if (!final_path) {
    return fail(classify_io_error(final_path.error()) == InstallDirClass::transient ? Tag::io : Tag::changed);
  }
  // Compared character by character, unlike the canonical form above, so the caller must pass the
  // spelling that the handle reports. The stage therefore builds the candidate's path on the
  // canonical directory.
  if (*final_path != *text) return fail(Tag::changed);
  return std::move(pinned.handles);
}

std::expected<std::vector<HandleBox>, FailureStage> NsisInstaller::bind_name_to_held(
    const std::filesystem::path& path, const FileIdentity& identity, const FileHandle& handle,
    std::string_view code) const {
  auto pins = bind_name_checks(path, identity, handle);
  if (!pins) {
    VQ_WARN(kLogTarget, "updater: the name does not reach the held file", {"code", code},
            {"failure", pins.error().name()});
  }
  return pins;
}

// The first successful stage ties this object to one candidates directory by opening a sentinel
// file there. Later stages get the same sentinel, or changed when the directory has become another
// one. Each held candidate shares the sentinel's handle.
std::expected<std::shared_ptr<FileHandle>, FailureStage> NsisInstaller::bind_candidates_dir(
    const std::string& candidates_dir, const std::string& tag) {
  {
    std::lock_guard guard(once_lock_);
    if (binding_) {
      if (!form_.same_path_text(binding_->candidates_dir, candidates_dir)) return fail(Tag::changed);
      return binding_->sentinel;
    }
  }
  const auto sentinel_path = std::filesystem::path(candidates_dir) / (std::string(kSentinelPrefix) + tag);
  auto opened = ports_.fs->open_held(sentinel_path);
  if (!opened) {
    VQ_WARN(kLogTarget, "updater: the candidates directory cannot be pinned", {"code", "sentinel_failed"});
    return fail(Staging::sentinel_failed);
  }
  // The sentinel keeps no pins: the proof is all it needs them for.
  if (!bind_name_to_held(sentinel_path, opened->identity, *opened->handle, "sentinel_unbound")) {
    return fail(Staging::sentinel_unbound);
  }
  std::shared_ptr<FileHandle> sentinel(std::move(opened->handle));
  std::lock_guard guard(once_lock_);
  // The lock was free while the sentinel was opened, so another stage may have bound first; its
  // sentinel wins and this one closes.
  if (!binding_) binding_ = Binding{candidates_dir, sentinel};
  return binding_->sentinel;
}

// Removes the file when it opens exclusively and still has the expected identity. Our own handle
// on it must be closed before the call, or the file counts as in use and stays.
void NsisInstaller::remove_or_leave(const std::filesystem::path& path, const FileIdentity& identity) const {
  auto opened = ports_.fs->open_exclusive(path);
  if (opened && !opened->in_use && opened->handle) {
    const auto found = ports_.fs->identity_of_handle(*opened->handle);
    opened->handle.reset();
    if (found && *found == identity && ports_.fs->remove_file(path)) return;
  }
  VQ_INFO(kLogTarget, "updater: a candidate is left for a later sweep", {"code", "nsis_candidate_left"});
}

// Runs the checks that need no copy first, so a wrong name, a malformed signature or a full disk
// leaves no candidate behind. Then it copies, binds the name, checks the held bytes and fills the
// token. The system version is not used by this backend.
std::expected<CandidateToken, FailureStage> NsisInstaller::stage(const std::filesystem::path& source,
                                                                 const fetch::UpdateManifest& manifest,
                                                                 const std::optional<OsVersion>&,
                                                                 const rt::CancelToken& cancel) {
  if (cancel.is_cancelled()) return fail(Tag::io);
  if (manifest.file_name != expected_installer_name(product_name_, manifest.version)) return fail(Tag::identity);

  const auto install_dir = locate_install_dir();
  if (!install_dir) return fail(install_dir.error() == InstallDirClass::transient ? Tag::io : Tag::changed);
  const auto space = check_free_space(*install_dir);
  if (!space) return fail(Tag::io);
  if (!*space) return fail(Tag::no_space);

  const auto signature = decode_signature(manifest.signature, public_key_, manifest.file_name);
  if (!signature) return fail(Tag::changed);

  // Remembers which executable is installed now; verify and launch compare with it and refuse the
  // candidate once the program was replaced.
  const auto app = ports_.fs->identity_of_path(std::filesystem::path(*install_dir) / kInstalledExeName);
  if (!app) return fail(Tag::io);
  if (!*app) return fail(Tag::changed);
  const FileIdentity app_identity = **app;

  const auto tag = run_tag();
  if (!tag) return fail(Tag::io);
  if (!path_text(staging_dir_)) return fail(Tag::io);
  const auto staging = ports_.fs->canonical_path(staging_dir_);
  if (!staging) return fail(Tag::io);

  const std::filesystem::path candidates_path = std::filesystem::path(*staging) / kCandidatesDirName;
  const auto candidates_text = path_text(candidates_path);
  std::optional<std::string> candidates_canonical;
  if (ports_.fs->ensure_plain_dir(candidates_path) && candidates_text) {
    if (auto canonical = ports_.fs->canonical_path(candidates_path)) candidates_canonical = std::move(*canonical);
  }
  if (!candidates_canonical) {
    VQ_WARN(kLogTarget, "updater: the candidates directory is not usable", {"code", "candidates_dir_failed"});
    return fail(Staging::candidates_dir_failed);
  }
  if (!form_.same_path_text(*candidates_canonical, *candidates_text)) {
    VQ_WARN(kLogTarget, "updater: the candidates directory now names another place", {"code", "candidates_dir_moved"});
    return fail(Staging::candidates_dir_moved);
  }

  auto sentinel = bind_candidates_dir(*candidates_canonical, *tag);
  if (!sentinel) return std::unexpected(sentinel.error());

  // Each stage that gets here uses up a number, even if it fails later, so a retry does not meet
  // the name of a file left behind. Adding 1 avoids a first number of 0, which is_counter would
  // refuse.
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  // The name equals expected_installer_name by now and so ends in ".exe"; cutting 4 characters
  // cannot underflow.
  const std::string_view stem = std::string_view(manifest.file_name).substr(0, manifest.file_name.size() - 4);
  const std::filesystem::path candidate_path =
      std::filesystem::path(*candidates_canonical) /
      (std::string(stem) + ".candidate-" + *tag + "-" + std::to_string(n) + ".exe");

  if (cancel.is_cancelled()) return fail(Tag::io);
  auto copy = ports_.fs->copy_to_candidate(source, candidate_path);
  if (!copy) {
    // Without target_created the name is not ours to remove. With it but without an identity,
    // nothing could prove the file ours, so it is left to the sweep.
    if (copy.error().target_created) {
      if (copy.error().identity) {
        remove_or_leave(candidate_path, *copy.error().identity);
      } else {
        VQ_INFO(kLogTarget, "updater: a candidate is left for a later sweep", {"code", "nsis_candidate_left"});
      }
    }
    const auto& error = copy.error().error;
    if (error.payload_as<held_file::HeldFileError>()) return fail(Tag::changed);
    if (error.kind() == ErrorKind::StorageFull || error.kind() == ErrorKind::FilesystemQuotaExceeded) {
      return fail(Tag::no_space);
    }
    return fail(Tag::io);
  }

  const FileIdentity identity = copy->identity;
  // Every failure from here on closes the held file before it removes the copy.
  const auto drop = [&](HandleBox handle, FailureStage failure) -> std::unexpected<FailureStage> {
    handle.reset();
    remove_or_leave(candidate_path, identity);
    return std::unexpected(failure);
  };
  if (!form_.paths_equal(copy->path.string(), candidate_path.string())) {
    return drop(std::move(copy->handle), FailureStage::of(Tag::changed));
  }
  if (cancel.is_cancelled()) return drop(std::move(copy->handle), FailureStage::of(Tag::io));
  auto pins = bind_name_to_held(candidate_path, identity, *copy->handle, "candidate_unbound");
  // Whichever check failed, the caller gets candidate_unbound; the precise failure stands in the
  // log line of bind_name_to_held.
  if (!pins) return drop(std::move(copy->handle), FailureStage::staging(Staging::candidate_unbound));

  // From here the held object owns the handle and the pins, so a failure has to take them out
  // again before drop can remove the copy.
  auto held = std::make_shared<HeldCandidate>(candidate_path, *install_dir,
                                              HeldCandidate::File{true, std::move(copy->handle), identity},
                                              std::move(*pins), *sentinel);
  const auto strings =
      verify_held_bytes(*ports_.fs, *held, HeldBytesCheck{&public_key_, &*signature, manifest.version, product_name_},
                        cancel);
  if (!strings) {
    auto file = held->lock_file();
    file->open = false;
    HandleBox handle = std::move(file->handle);
    (void)held->take_pins(file);
    return drop(std::move(handle), strings.error());
  }

  CandidateToken token;
  token.path = candidate_path;
  token.identity = identity;
  token.app_identity = app_identity;
  token.held = std::move(held);
  token.version = manifest.version;
  token.product_name = strings->product_name;
  token.product_version = strings->product_version;
  return token;
}

// The token is a plain struct that its holder can change, so its path and identity are compared
// with the held object's own. A token without a held object never matches.
bool NsisInstaller::matches(const CandidateToken& token) const {
  return token.held && form_.paths_equal(token.held->path().string(), token.path.string()) &&
         token.held->identity() == token.identity;
}

std::expected<void, FailureStage> NsisInstaller::check_install_unchanged(const CandidateToken& token,
                                                                         const HeldCandidate& held) const {
  const auto install_dir = locate_install_dir();
  if (!install_dir) return fail(install_dir.error() == InstallDirClass::transient ? Tag::io : Tag::changed);
  if (*install_dir != held.install_dir()) return fail(Tag::changed);
  const auto app = ports_.fs->identity_of_path(std::filesystem::path(*install_dir) / kInstalledExeName);
  if (!app) return fail(Tag::io);
  if (!*app || **app != token.app_identity) return fail(Tag::changed);
  return {};
}

// Keeps the file lock to the end, so no launch or discard can close the file during the proof. The
// signature is not checked again; the candidate stays usable after a failure.
std::expected<void, FailureStage> NsisInstaller::verify(const CandidateToken& token) {
  if (!matches(token)) return fail(Tag::changed);
  auto file = token.held->lock_file();
  if (!file->open || !file->handle) return fail(Tag::changed);
  if (auto unchanged = check_install_unchanged(token, *token.held); !unchanged) return unchanged;
  // The pins served the proof alone; they close here.
  auto pins = bind_name_to_held(token.path, token.identity, *file->handle, "candidate_unbound");
  if (!pins) return std::unexpected(pins.error());
  return {};
}

// Repeats the proofs of verify under the file lock, and keeps the pins this time so that the path
// cannot change before the installer starts.
std::expected<void, FailureStage> NsisInstaller::launch(const CandidateToken& token, LaunchGate& gate,
                                                        bool no_restart) {
  if (!matches(token)) return fail(Tag::changed);
  auto file = token.held->lock_file();
  if (!file->open || !file->handle) return fail(Tag::changed);
  if (auto unchanged = check_install_unchanged(token, *token.held); !unchanged) return unchanged;
  const auto arguments = form_.installer_args(no_restart, token.held->install_dir());
  if (!arguments) return fail(Tag::changed);
  auto pins = bind_name_to_held(token.path, token.identity, *file->handle, "candidate_unbound");
  if (!pins) return std::unexpected(pins.error());
  // Committed last, after each check that can refuse the candidate, so a refusal above leaves the
  // gate uncommitted. A gate that does not commit stops the launch.
  if (!gate.commit_gate()) return fail(Tag::changed);

  const auto started = ports_.launcher->launch(token.held->path(), *arguments);
  if (!started) {
    VQ_WARN(kLogTarget, "updater: the installer did not start", {"code", "launch_refused"},
            {"kind", display(started.error())});
    // The file is still open and not marked as launched, so the token can still be discarded.
    return fail(Tag::launch);
  }
  token.held->mark_launched(file, std::move(*pins));
  std::lock_guard guard(launched_lock_);
  // Our own reference keeps the launched file held after the caller has dropped its tokens.
  launched_.push_back(token.held);
  return {};
}

void NsisInstaller::discard(const CandidateToken& token) {
  if (!matches(token)) {
    VQ_INFO(kLogTarget, "updater: the token holds no candidate", {"code", "nsis_discard_unheld"});
    return;
  }
  auto file = token.held->lock_file();
  if (file->open) {
    // The handle closes first because remove_or_leave needs the file unused; the pins are released
    // after the removal. A second discard finds `open` false and does nothing.
    file->open = false;
    file->handle.reset();
    remove_or_leave(token.held->path(), token.held->identity());
    (void)token.held->take_pins(file);
    return;
  }
  if (token.held->launched(file)) {
    VQ_INFO(kLogTarget, "updater: a launched candidate stays held until the exit", {"code", "nsis_discard_launched"});
  }
}

// Takes the directories from the outermost inwards and lists the last, so `dirs` must not be
// empty. Each must be a plain directory, so that the sweep does not follow a link elsewhere. A
// missing one means there is nothing to sweep and is not logged.
std::optional<std::vector<std::string>> NsisInstaller::list_for_sweep(
    const std::vector<std::filesystem::path>& dirs) const {
  const auto unlisted = [] {
    VQ_WARN(kLogTarget, "updater: sweep could not list", {"code", "sweep_unlisted"});
    return std::nullopt;
  };
  for (const auto& dir : dirs) {
    const auto plain = ports_.fs->is_plain_dir(dir);
    if (!plain && plain.error().kind() == ErrorKind::NotFound) return std::nullopt;
    if (!plain || !*plain) return unlisted();
  }
  auto names = ports_.fs->list_plain_files(dirs.back());
  if (!names) return unlisted();
  return std::move(*names);
}

void NsisInstaller::remove_or_log(const std::filesystem::path& path) const {
  if (!ports_.fs->remove_file(path)) {
    VQ_INFO(kLogTarget, "updater: a name is left for a later sweep", {"code", "nsis_sweep_left"});
  }
}

// Files with this run's tag are kept, since their candidates or sentinel may be in use. Without a
// tag, each name of either pattern qualifies.
bool NsisInstaller::sweepable_name(std::string_view name, const std::optional<std::string>& own_tag) const {
  auto tag = candidate_tag(name, spaces_as_hyphens(product_name_));
  if (!tag) tag = sentinel_tag(name);
  return tag && (!own_tag || *tag != *own_tag);
}

void NsisInstaller::sweep(bool candidates_only) {
  std::optional<std::string> own_tag;
  {
    std::lock_guard guard(once_lock_);
    // Copies the tag instead of calling run_tag, so a sweep does not draw one itself.
    own_tag = run_tag_;
  }
  const std::filesystem::path candidates_dir = staging_dir_ / kCandidatesDirName;
  if (const auto names = list_for_sweep({staging_dir_, candidates_dir})) {
    for (const auto& name : *names) {
      if (is_utf8(name) && sweepable_name(name, own_tag)) remove_or_log(candidates_dir / name);
    }
  }
  if (candidates_only) return;

  const auto install_dir = locate_install_dir();
  if (!install_dir) {
    VQ_INFO(kLogTarget, "updater: no install directory to sweep", {"code", "sweep_no_install_dir"});
    return;
  }
  const auto names = list_for_sweep({std::filesystem::path(*install_dir)});
  if (!names) return;
  for (const auto& name : *names) {
    // Requires the prefix and a full tag, because this directory also holds the installed
    // program's files.
    if (name.starts_with(kProbePrefix) && is_tag16(std::string_view(name).substr(kProbePrefix.size()))) {
      remove_or_log(std::filesystem::path(*install_dir) / name);
    }
  }
}

}  // namespace desktop_core::updater::nsis
