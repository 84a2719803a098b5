/*
 * Stands in for the collaborators of an install flow in tests and wires them into a rig that
 * builds and runs one. The fakes share a single journal, and a journalled call is entered before
 * its scripted answer is worked out, so a refused or throwing call still leaves a trace. One store
 * holds the attempt record; the flow's writes and the settlement both change it, and the launch
 * entry quotes its state. Tests adjust the rig's fakes and ports first, since build() hands the
 * ports to the flow.
 */
#include "tests/support/install_flow_fakes.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/updater/intent/settle.hpp"

namespace vq_test {

namespace ls = desktop_core::store::launch_state;
namespace um = desktop_core::updater::machine;
namespace rt = desktop_core::rt;
using desktop_core::util::version::Version;

void FlowJournal::add(std::string entry) {
  std::lock_guard guard(lock_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> FlowJournal::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

bool FlowJournal::has(const std::string& entry) const { return index_of(entry) != entries().size(); }

// Compares whole entries on a copy, so the lock is free during the search: "launch" does not find
// "launch no_restart=1 stored=handed-off".
std::size_t FlowJournal::index_of(const std::string& entry) const {
  const std::vector<std::string> all = entries();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), entry) - all.begin());
}

um::PreflightVerdict FakeInstallBackend::preflight() { return um::PreflightVerdict::ready(); }

std::expected<desktop_core::updater::nsis::CandidateToken, FakeInstallBackend::Stage> FakeInstallBackend::stage(
    const std::filesystem::path&, const desktop_core::updater::fetch::UpdateManifest&,
    const std::optional<desktop_core::updater::OsVersion>&, const rt::CancelToken&) {
  // Staging yields no candidate here; a ready update comes from FakeInstallUpdater::ready_update()
  // instead.
  return std::unexpected(Stage::of(Stage::Tag::io));
}

void FakeInstallBackend::script_verify(std::deque<std::optional<Stage>> answers) {
  std::lock_guard guard(lock_);
  verify_ = std::move(answers);
}

std::expected<void, FakeInstallBackend::Stage> FakeInstallBackend::verify(
    const desktop_core::updater::nsis::CandidateToken&) {
  journal_->add("verify");
  // Runs before lock_ is taken, so the hook may call script_verify() without a deadlock and still
  // change the answer of this very call.
  if (on_verify) on_verify();
  std::optional<Stage> answer;
  {
    std::lock_guard guard(lock_);
    if (!verify_.empty()) {
      answer = verify_.front();
      // With the script {none, io} the first call passes and each later one fails with io. An
      // empty script leaves `answer` unset, which also passes.
      if (verify_.size() > 1) verify_.pop_front();
    }
  }
  if (answer) return std::unexpected(*answer);
  return {};
}

std::expected<void, FakeInstallBackend::Stage> FakeInstallBackend::launch(
    const desktop_core::updater::nsis::CandidateToken&, desktop_core::updater::LaunchGate& gate, bool no_restart) {
  // The stored state is read before the gate is touched, so the entry shows whether the attempt
  // was written ahead of the launch.
  journal_->add("launch no_restart=" + std::to_string(no_restart ? 1 : 0) + " stored=" + stored_());
  // Throws before commit_gate(), so this outcome leaves the gate uncommitted, unlike Launch::fail
  // below.
  if (launch_answer == Launch::panic) throw std::runtime_error("launch");
  if (!gate.commit_gate()) {
    journal_->add("launch refused at the gate");
    return std::unexpected(Stage::of(Stage::Tag::changed));
  }
  // Fails only after the gate was committed, and without an "installer started" entry.
  if (launch_answer == Launch::fail) return std::unexpected(launch_failure);
  journal_->add("installer started");
  // Blocks the calling thread after the start is journalled, so a test can act while the launch
  // has begun but not returned.
  if (hold != nullptr) hold->wait();
  return {};
}

void FakeInstallBackend::discard(const desktop_core::updater::nsis::CandidateToken&) { journal_->add("discard"); }

rt::WatchReceiver<um::UpdaterStatus> FakeInstallUpdater::subscribe() { return status_.subscribe(); }

std::optional<um::ReadyUpdate> FakeInstallUpdater::ready_update() {
  if (!ready) return std::nullopt;
  um::ReadyUpdate update;
  update.version = *ready;
  // The candidate carries the same version as the update, so both agree whichever one is read.
  update.candidate.version = *ready;
  return update;
}

std::optional<um::ReadyUpdate> FakeInstallUpdater::take_for_install(const Version& version) {
  journal_->add("take " + version.fmt());
  // `ready` is not cleared by a successful take, so the same version can be taken again.
  if (!take_answers || !ready || *ready != version) return std::nullopt;
  return ready_update();
}

void FakeInstallUpdater::finish_install(um::InstallEnd end) {
  journal_->add("finish " + std::to_string(static_cast<int>(end)));
}

ui::AttemptRead FakeAttemptStore::read() {
  reads_.fetch_add(1);
  std::size_t busy = busy_reads.load();
  if (busy > 0) {
    // Lowered before the hook runs, so a value the hook stores in busy_reads is kept. From 2, two
    // reads answer busy and the third reads the record; SIZE_MAX is never counted down.
    if (busy != SIZE_MAX) busy_reads.store(busy - 1);
    if (on_busy_read) on_busy_read();
    return ui::AttemptRead::busy();
  }
  std::lock_guard guard(lock_);
  if (!record_) return ui::AttemptRead::none();
  return ui::AttemptRead::of(*record_);
}

std::expected<void, std::string> FakeAttemptStore::write(std::string_view stage, const ls::InstallIntent& record) {
  journal_->add("write " + std::string(stage));
  // A refused write is journalled but leaves the earlier record in place.
  if (stage == fail_stage) return std::unexpected(std::string("refused"));
  std::lock_guard guard(lock_);
  record_ = record;
  return {};
}

// Replaces the same record that write() sets, so later reads see the settled attempt. `fail_stage`
// has no effect here.
std::expected<void, desktop_core::util::io::IoError> FakeAttemptStore::set_update_attempt(
    const ls::InstallIntent& attempt) {
  journal_->add("settle " + attempt.attempt_id);
  std::lock_guard guard(lock_);
  record_ = attempt;
  return {};
}

void FakeAttemptStore::put(std::optional<ls::InstallIntent> record) {
  std::lock_guard guard(lock_);
  record_ = std::move(record);
}

std::optional<ls::InstallIntent> FakeAttemptStore::stored() const {
  std::lock_guard guard(lock_);
  return record_;
}

std::string FakeAttemptStore::stored_state() const {
  const std::optional<ls::InstallIntent> record = stored();
  return record ? std::string(ls::phase_text(record->state)) : std::string("none");
}

void FakeOutboxOwner::report_failed(const std::string& attempt_id, const std::string&, bool launch_failed) {
  journal_->add("report " + attempt_id + " launch_failed=" + std::to_string(launch_failed ? 1 : 0));
}

bool FakeAttemptSink::settle(const ls::InstallIntent& record, desktop_core::updater::intent::AttemptClass attempt_class,
                             const desktop_core::updater::intent::ReportSink& sink,
                             const desktop_core::updater::intent::ReportAdmission& admission) {
  // Callers learn only whether the settlement gave a value; its error is dropped.
  return desktop_core::updater::intent::settle_attempt(*store_, sink, attempt_class, record, record, admission)
      .has_value();
}

boost::asio::awaitable<void> FakeInstallSession::pause_for_install() {
  journal_->add("pause");
  // The hook runs before pause_takes is read, so it can still set the length of this pause. The
  // sleep ends only when the clock is advanced.
  if (on_pause) on_pause();
  if (clock && pause_takes > desktop_core::rt::Duration::zero()) {
    auto sleeping = clock->sleep_for(pause_takes);
    (void)co_await std::move(sleeping);
  }
}

void FakeNativeExit::request(std::uint8_t kind) {
  journal_->add("exit " + std::to_string(kind));
  std::lock_guard guard(lock_);
  kinds_.push_back(kind);
}

std::vector<int> FakeNativeExit::kinds() const {
  std::lock_guard guard(lock_);
  return kinds_;
}

void FakeFlowNotices::show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) {
  journal_->add("notice " + std::to_string(static_cast<int>(request.kind)) + " " + std::string(language));
}

std::uint64_t FakeWall::now_ms() const {
  if (throw_now.load()) throw std::runtime_error("wall clock");
  return at.load();
}

std::optional<std::uint32_t> FakeRandom::fill(std::span<std::uint8_t> buffer) const {
  if (fails.load()) return 5;
  // Each call gives the same bytes: 0x11, 0x22 and so on up to 0xff for the fifteenth, then the
  // cast wraps the sixteenth, 0x110, to 0x10. On failure the buffer is left untouched.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  return std::nullopt;
}

// Relies on the member order in the class: the journal is made before the fakes that share it, and
// the store before the sink and backend that use it.
FlowRig::FlowRig() {
  updater->backend = backend;
  session->clock = clock;
  ports.runtime = desktop_core::app::RuntimeHandle{io.get_executor(), &pool};
  ports.clock = clock;
  ports.running_version = Version{3, 0, 2};
  ports.updater = updater;
  ports.install_allowance = [] { return std::uint8_t{1}; };
  ports.exit_flags = std::make_shared<ui::ExitFlags>(closing);
  ports.session = session;
  ports.language = [] { return std::string("de"); };
  ports.notices = notices;
  ports.refresh = [journal = journal] { journal->add("refresh"); };
  ports.attempts = store;
  ports.attempt_sink = sink;
  ports.random = random;
  ports.wall = wall;
  // Only counts the waiters and starts none. It captures the rig itself, so it must not be called
  // after the rig is gone.
  ports.exit_waiter = [this](const std::shared_ptr<ui::InstallFlow>&,
                             const std::shared_ptr<desktop_core::app::lifecycle::ExitWatch>&) { ++waiters; };
}

FlowRig::~FlowRig() {
  // Opened first, because a launch held here could not end while the pool shuts down. The drain
  // comes last, to run what the ended jobs queued while the fakes still exist.
  launch_hold.open();
  pool.shutdown();
  drain(io);
}

std::shared_ptr<ui::InstallFlow> FlowRig::build() {
  flow = ui::InstallFlow::create(ports);
  adapter = ui::new_exit_adapter(native);
  // Without the bind the adapter still exists, but the flow is not attached to it.
  if (bind_exit) ui::bind(*adapter, flow);
  return flow;
}

bool FlowRig::drive_until(const std::function<bool()>& done) { return drive(io, *clock, pool, done, &launch_hold); }

ui::InstallResult FlowRig::install(const std::shared_ptr<desktop_core::app::lifecycle::ExitWatch>& watch) {
  if (!flow) build();
  {
    // The scope frees the state lock before the install is spawned; held longer, it would block
    // any step that calls lock_state().
    const ui::LockedFlowState state = flow->lock_state();
    state->current = watch;
  }
  rt::JoinHandle<ui::InstallResult> handle = flow->spawn_install(watch);
  drive_until([&] { return handle.finished(); });
  // The outcome is read from the watch, which carries the InstallResult as a number in end_code,
  // not from the join handle.
  return static_cast<ui::InstallResult>(watch->value().end_code);
}

ui::InstallFlowState FlowRig::state() {
  // The copy is made before the lock is released, so the caller gets a consistent snapshot.
  const ui::LockedFlowState state = flow->lock_state();
  return *state;
}

ls::InstallIntent FlowRig::earlier_attempt(std::string id, std::optional<std::uint64_t> handed_off_at) {
  ls::InstallIntent record;
  record.attempt_id = std::move(id);
  record.from = "3.0.1";
  record.to = "3.0.3";
  // The phase follows from the time, so a record is never handed off without one.
  record.state = handed_off_at ? ls::IntentPhase::handed_off : ls::IntentPhase::prepared;
  record.handed_off_at = handed_off_at;
  return record;
}

}  // namespace vq_test
