/*
 * Creates the first generation of an empty data directory so that an interruption at any step can
 * be recognised and cleared later. write_first_install records the new id in an intent file, then
 * makes and fills gen/<id>, points `current` at it, copies the id into the launch state and
 * removes the intent. While the intent stands, sweep_leftovers reads it to finish an install that
 * reached its pointer or to trash one that did not. Both work inside an import transaction, and a
 * leftover that cannot be shown to be the install's own is left in place.
 */
#include "core/store/generation/first_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/store/launch_state.hpp"

namespace desktop_core::store::generation::first_install {

namespace {
namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;

constexpr std::string_view kMigrationDir = "migration";
constexpr std::string_view kTrashDir = "first-install-trash";

// Builds an error with every detail empty; callers that have a random code, a scan decision or a
// build error add it afterwards.
FirstInstallError fail(FirstInstallError::Case c) { return FirstInstallError{c, std::nullopt, 0, {}, std::nullopt}; }
FirstInstallError file_error(IoError e) {
  return FirstInstallError{FirstInstallError::Case::FileOperation, std::nullopt, 0, {}, std::move(e)};
}
FirstInstallError file_errno(int code) { return file_error(IoError::from_errno(code)); }

std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::string_view kind_of(const IoError& e) { return util::io::kind_name(e.kind()); }

// Each level below base a real directory, made when missing (create) or required to exist.
std::expected<fs::path, FirstInstallError> dir_chain(const fs::path& base, std::initializer_list<std::string_view> levels,
                                                     bool create) {
  // base itself is not checked, only the levels below it. For {migration, first-install-trash}
  // each level is made and tested in turn, so a link at the first one stops the walk before
  // anything is made behind it.
  fs::path at = base;
  for (std::string_view level : levels) {
    at /= level;
    auto st = link_status(at);
    if (!st && st.error() == ENOENT && create) {
      // After EEXIST the new lstat judges whatever another maker put there.
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_errno(errno));
      st = link_status(at);
    }
    if (!st) return std::unexpected(file_errno(st.error()));
    if (!S_ISDIR(st->st_mode)) return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));
  }
  return at;
}

// Removes a trashed generation: the contents of a real directory (links removed as links, never followed) and
// then the directory; a file or link is removed alone. Missing counts as done.
std::expected<void, FirstInstallError> remove_tree(const fs::path& path) {
  auto st = link_status(path);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return std::unexpected(file_errno(st.error()));
  }
  if (S_ISDIR(st->st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(file_errno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // remove_all does not follow links: a link inside the generation goes, and its target stays.
      std::error_code removal;
      fs::remove_all(it->path(), removal);
      if (removal) return std::unexpected(file_errno(removal.value()));
    }
    // A failed increment ends the loop early, so the error has to be looked at before the
    // directory is removed.
    if (ec) return std::unexpected(file_errno(ec.value()));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_errno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_errno(errno));
  return {};
}

fs::path trash_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / kMigrationDir / kTrashDir / fs::path(id);
}

// Compares spelling only, without asking the disk: /a/x/../b equals /a/b, but a path that reaches
// the same folder through a link counts as another one.
bool same_dir(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void warn_not_proven() {
  VQ_WARN(kLogTarget, "first install leftover not proven abandoned; nothing swept");
}

}  // namespace

// Gives a fixed text for each case without the details held in the other fields. The switch has no
// default; the empty text at the end is for a value outside the enum.
std::string FirstInstallError::display() const {
  switch (error) {
    case Case::NotFresh:
      return "the profile is no longer fresh";
    case Case::ImportLockBusy:
      return "import lock busy";
    case Case::ImportLockUnavailable:
      return "import lock unavailable";
    case Case::ForeignDataRoot:
      return "dependencies of another data root";
    case Case::RandomUnavailable:
      return "random source unavailable for a generation id";
    case Case::NoFreeGenerationId:
      return "no free generation id after the attempt limit";
    case Case::LeftoverNotOwn:
      return "a first install's leftover is not provably its own";
    case Case::BuildFailed:
      return "the generation could not be built";
    case Case::FileOperation:
      return "first install file operation failed";
  }
  return {};
}

// Absent means that no install is under way, and Unusable that one may be but cannot be
// identified; the sweep goes on to act only on an Id. Members other than "id" are ignored.
IntentState read_intent(const fs::path& data_dir) {
  const IntentState unusable{IntentState::Kind::Unusable, {}};
  auto read = atomic_file::read_capped(data_dir / kIntentFile, kIntentCap);
  if (!read) return unusable;
  if (!*read) return {IntentState::Kind::Absent, {}};
  auto parsed = json::parse((*read)->view());
  (*read)->wipe();
  if (!parsed) return unusable;
  const json::Value* id = parsed->find("id");
  // The id is later joined to paths that get moved and deleted, so only the strict id form is let
  // through.
  if (id == nullptr || id->if_string() == nullptr || !is_generation_id(*id->if_string())) return unusable;
  return {IntentState::Kind::Id, *id->if_string()};
}

// A missing intent counts as removed, so a repeated cleanup succeeds.
std::expected<void, IoError> remove_intent(const fs::path& data_dir) {
  if (::unlink((data_dir / kIntentFile).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::string, FirstInstallError> new_generation_id(const fs::path& data_dir,
                                                                const util::ids::RandomSource& random) {
  for (unsigned attempt = 0; attempt < kIdAttempts; ++attempt) {
    auto id = util::ids::new_uuid_v4(random);
    if (!id) {
      auto e = fail(FirstInstallError::Case::RandomUnavailable);
      e.random_code = id.error();
      return std::unexpected(std::move(e));
    }
    if (!is_generation_id(*id)) return std::unexpected(file_error(IoError(ErrorKind::InvalidData, "not a generation id")));
    bool taken = false;
    // The trash is searched too: an id still lying there could otherwise be mixed up with the new
    // generation when a sweep looks for it by name.
    for (const fs::path& p : {generation_dir(data_dir, *id), trash_path(data_dir, *id)}) {
      auto st = link_status(p);
      if (st) {
        taken = true;
      } else if (st.error() != ENOENT && st.error() != ENOTDIR) {
        return std::unexpected(file_errno(st.error()));
      }
    }
    if (!taken) return std::move(*id);
  }
  return std::unexpected(fail(FirstInstallError::Case::NoFreeGenerationId));
}

std::expected<fs::path, FirstInstallError> create_generation_dir(const fs::path& data_dir, std::string_view id) {
  auto gen = dir_chain(data_dir, {kGenDir}, true);
  if (!gen) return std::unexpected(std::move(gen.error()));
  const fs::path dir = *gen / fs::path(id);
  // An existing directory is a failure here, not a success. That way a returned path proves that
  // this attempt made the directory and may trash it again.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(file_errno(errno));
  return dir;
}

// Returns false when there is no such generation. gen/ and the generation must both be real
// directories, and both are tested before anything is changed.
std::expected<bool, FirstInstallError> trash_generation(const fs::path& data_dir, std::string_view id) {
  for (const fs::path& p : {data_dir / kGenDir, generation_dir(data_dir, id)}) {
    auto st = link_status(p);
    if (!st) {
      if (st.error() == ENOENT) return false;
      return std::unexpected(file_errno(st.error()));
    }
    if (!S_ISDIR(st->st_mode)) return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));
  }
  auto trash = dir_chain(data_dir, {kMigrationDir, kTrashDir}, true);
  if (!trash) return std::unexpected(std::move(trash.error()));
  const fs::path target = *trash / fs::path(id);
  // The target is emptied first because rename cannot replace a directory that has contents, such
  // as the remains of an earlier, interrupted removal.
  if (auto cleared = remove_tree(target); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto moved = atomic_file::rename_with_retry(generation_dir(data_dir, id), target, atomic_file::kQuickRenameRetries);
      !moved) {
    return std::unexpected(file_error(std::move(moved.error())));
  }
  return true;
}

// The trash folders must already exist; a missing one is an error here, so callers first make sure
// that something was moved there.
std::expected<void, FirstInstallError> remove_trashed(const fs::path& data_dir, std::string_view id) {
  auto trash = dir_chain(data_dir, {kMigrationDir, kTrashDir}, false);
  if (!trash) return std::unexpected(std::move(trash.error()));
  return remove_tree(*trash / fs::path(id));
}

// created tells whether gen/<id> is this attempt's work; when it is false, whatever stands there
// is not touched. The result is always ended_by, so a failing cleanup never hides why the install
// ended.
FirstInstallError undo_attempt(const fs::path& data_dir, std::string_view id, bool created, FirstInstallError ended_by) {
  auto step = [&]() -> std::expected<void, FirstInstallError> {
    bool moved = false;
    if (created) {
      auto trashed = trash_generation(data_dir, id);
      if (!trashed) return std::unexpected(std::move(trashed.error()));
      moved = *trashed;
    }
    // gen/ goes before the intent: an empty gen/ without pointer or intent is Unresolved for
    // select_generation, while with the intent it can still be explained.
    if (auto removed = remove_empty_gen_dir(data_dir); !removed) return std::unexpected(file_error(removed.error()));
    if (moved) {
      if (auto gone = remove_trashed(data_dir, id); !gone) return gone;
    }
    // The intent goes last, so a failure in an earlier step leaves it for the next sweep to read.
    if (auto removed = remove_intent(data_dir); !removed) return std::unexpected(file_error(removed.error()));
    return {};
  };
  if (auto undone = step(); !undone) {
    const std::string text = undone.error().display();
    VQ_WARN(kLogTarget, "first install attempt not undone; finished by the next sweep", {"error", text});
  }
  return ended_by;
}

std::expected<std::string, FirstInstallError> write_first_install(const fs::path& data_dir,
                                                                  const util::ids::RandomSource& random,
                                                                  const fs::path& import_data_dir,
                                                                  const TxnOpener& open_txn, const BuildStep& build) {
  // Tested before the transaction is opened: journals and launch state of another root would say
  // nothing about this one.
  if (!same_dir(data_dir, import_data_dir)) return std::unexpected(fail(FirstInstallError::Case::ForeignDataRoot));
  auto txn = open_txn();
  if (!txn) {
    return std::unexpected(fail(txn.error() == LockFailure::busy ? FirstInstallError::Case::ImportLockBusy
                                                                  : FirstInstallError::Case::ImportLockUnavailable));
  }
  ScanDecision decision = (*txn)->scan_journals();
  // A pending import may be about to supply a profile, so no empty one is made beside it. The
  // scan's decision travels with the error.
  if (!decision.nothing_pending) {
    auto e = fail(FirstInstallError::Case::NotFresh);
    e.decision = std::move(decision);
    return std::unexpected(std::move(e));
  }
  if (auto swept = sweep_leftovers(data_dir, **txn, (*txn)->launch_recorded()); !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  // The sweep also returns without error when the intent is missing or unreadable; a gen/ still
  // standing after that belongs to something unknown.
  if (gen_dir_exists(data_dir)) return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));

  auto id = new_generation_id(data_dir, random);
  if (!id) return std::unexpected(std::move(id.error()));

  const std::string intent = "{\"id\":\"" + *id + "\"}";
  // The intent must be on disk before the directory is made. An interruption in the other order
  // would leave a generation that nothing identifies as a first install's.
  auto announced = atomic_file::replace_quick(data_dir / kIntentFile, intent);
  if (announced.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
    return std::unexpected(file_error(*announced.error()));
  }
  // NotDurable means that the file was replaced and only the directory sync failed, so the install
  // goes on.
  if (announced.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
    VQ_WARN(kLogTarget, "first install intent written, directory sync failed", {"kind", kind_of(*announced.error())});
  }

  auto dir = create_generation_dir(data_dir, *id);
  // false, because the directory was not made by this attempt.
  if (!dir) return std::unexpected(undo_attempt(data_dir, *id, false, std::move(dir.error())));
  if (auto built = build(*dir); !built) {
    auto e = fail(FirstInstallError::Case::BuildFailed);
    e.build_error = std::move(built.error());
    return std::unexpected(undo_attempt(data_dir, *id, true, std::move(e)));
  }
  // This is the turning point: failures up to here undo the attempt, and after it the generation
  // is in use and its id is returned whatever else fails.
  auto pointer = write_current(data_dir, *id);
  if (pointer.kind() == atomic_file::ReplaceOutcome::Kind::Failed) {
    return std::unexpected(undo_attempt(data_dir, *id, true, file_error(*pointer.error())));
  }
  if (pointer.kind() == atomic_file::ReplaceOutcome::Kind::NotDurable) {
    VQ_WARN(kLogTarget, "first install pointer written, directory sync failed", {"kind", kind_of(*pointer.error())});
  }
  if (auto copied = (*txn)->launch_state().set_current_copy(std::string_view(*id)); !copied) {
    VQ_WARN(kLogTarget, "first install copy not written; finished by the next sweep", {"kind", kind_of(copied.error())});
    // Leaves the intent in place on purpose. The next sweep finds the pointer naming the same id,
    // writes the missing copy and only then removes the intent.
    return std::move(*id);
  }
  if (auto removed = remove_intent(data_dir); !removed) {
    VQ_WARN(kLogTarget, "first install intent not removed; finished by the next sweep", {"kind", kind_of(removed.error())});
  }
  return std::move(*id);
}

// Returns true only when a leftover was removed. False covers both nothing to do and an install
// that was finished instead; an error means that the leftover stays, or that a step failed and the
// intent remains for another try.
std::expected<bool, FirstInstallError> sweep_leftovers(const fs::path& data_dir, ImportTxn& txn, bool launch_recorded) {
  for (std::string_view name : {kCurrentFile, kIntentFile}) {
    if (auto swept = atomic_file::sweep_temp_files(data_dir, name); !swept) {
      VQ_WARN(kLogTarget, "stale temp files not swept; retried next time", {"kind", kind_of(swept.error())});
    }
  }
  const IntentState intent = read_intent(data_dir);
  if (intent.kind == IntentState::Kind::Absent) return false;
  if (intent.kind == IntentState::Kind::Unusable) {
    VQ_WARN(kLogTarget, "first install intent unreadable; nothing swept");
    return false;
  }
  const std::string& x = intent.id;
  std::optional<std::string> copy = txn.launch_state().snapshot().current_copy;
  // A malformed copy is treated as none, so it is neither compared with x nor offered as a
  // candidate.
  if (copy && !is_generation_id(*copy)) copy.reset();
  const CurrentState pointer = read_current(data_dir);

  if (pointer.kind == CurrentState::Kind::Current && pointer.id == x) {
    // The first install got as far as its pointer: finish it.
    if (!copy && is_generation_dir(data_dir, x)) {
      if (auto copied = txn.launch_state().set_current_copy(std::string_view(x)); !copied) {
        return std::unexpected(file_error(std::move(copied.error())));
      }
    }
    if (auto removed = remove_intent(data_dir); !removed) return std::unexpected(file_error(removed.error()));
    return false;
  }
  // The launch state already names x, so x was in use once. Its directory is not touched, wherever
  // the pointer stands now; only the intent is cleared.
  if (copy == x) {
    if (auto removed = remove_intent(data_dir); !removed) return std::unexpected(file_error(removed.error()));
    return false;
  }

  // x never became the profile in use; clear it only when it is provably the first install's own.
  if (txn.checks().named_by_journal(x)) {
    VQ_WARN(kLogTarget, "first install leftover named by an import journal; nothing swept");
    return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));
  }
  const std::optional<std::string_view> candidate = copy ? std::optional<std::string_view>(*copy) : std::nullopt;
  // launch_recorded forbids the scan of gen/. Without pointer and copy, a gen/ holding only an
  // unused x gives Fresh and x may go; with a launch recorded the same layout gives Unresolved and
  // x stays.
  const GenerationChoice choice = select_generation(data_dir, candidate, launch_recorded, txn.checks());
  // The sweep also stops when x itself would be chosen, when the choice differs from a pointer
  // that names a generation, and when the pointer cannot be read.
  const bool stop = choice.kind == GenerationChoice::Kind::Unresolved ||
                    (choice.kind == GenerationChoice::Kind::Use && choice.id == x) ||
                    (choice.kind == GenerationChoice::Kind::Use && pointer.kind == CurrentState::Kind::Current &&
                     choice.id != pointer.id) ||
                    pointer.kind == CurrentState::Kind::Unusable;
  if (stop) {
    warn_not_proven();
    return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));
  }
  auto st = link_status(generation_dir(data_dir, x));
  if (st) {
    // Tested here as well because select_generation returns early when another generation is in
    // use, without ever looking at x.
    if (!is_profile_fresh(data_dir, x)) {
      warn_not_proven();
      return std::unexpected(fail(FirstInstallError::Case::LeftoverNotOwn));
    }
  } else if (st.error() != ENOENT) {
    return std::unexpected(file_errno(st.error()));
  }
  auto moved = trash_generation(data_dir, x);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (auto removed = remove_empty_gen_dir(data_dir); !removed) return std::unexpected(file_error(removed.error()));
  // An earlier sweep may have stopped after the move, so x can be missing from gen/ and still lie
  // in the trash.
  auto in_trash = link_status(trash_path(data_dir, x));
  // Neither place holds x: the install ended between writing its intent and making the directory,
  // and only the intent is left to remove.
  if (!*moved && !in_trash) {
    if (auto removed = remove_intent(data_dir); !removed) return std::unexpected(file_error(removed.error()));
    return false;
  }
  if (auto gone = remove_trashed(data_dir, x); !gone) return std::unexpected(std::move(gone.error()));
  // Removed last: until x is gone from the trash, the intent is the only record of which id to
  // clear.
  if (auto removed = remove_intent(data_dir); !removed) return std::unexpected(file_error(removed.error()));
  return true;
}

// Opens its own transaction and does not scan for pending imports as write_first_install does; the
// sweep itself asks whether a journal names the leftover.
std::expected<bool, FirstInstallError> sweep_at_start(const fs::path& data_dir, const fs::path& import_data_dir,
                                                      const TxnOpener& open_txn) {
  if (!same_dir(data_dir, import_data_dir)) return std::unexpected(fail(FirstInstallError::Case::ForeignDataRoot));
  auto txn = open_txn();
  if (!txn) {
    return std::unexpected(fail(txn.error() == LockFailure::busy ? FirstInstallError::Case::ImportLockBusy
                                                                  : FirstInstallError::Case::ImportLockUnavailable));
  }
  (*txn)->load_launch_state();
  return sweep_leftovers(data_dir, **txn, (*txn)->launch_recorded());
}

}  // namespace desktop_core::store::generation::first_install
