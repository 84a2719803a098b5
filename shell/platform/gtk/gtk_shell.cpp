#include "shell/platform/gtk/gtk_shell.hpp"
#include "shell/platform/gtk/libnotify_presenter.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "core/ipc/heap.hpp"
#include "core/log/log.hpp"
#include "core/util/utf8.hpp"
#include "core/util/whole_file.hpp"
#include "shell/app_icon.hpp"
#include "shell/logging/logging.hpp"
#include "shell/platform/gtk/clipboard.hpp"
#include "shell/platform/gtk/glib_log_bridge.hpp"
#include "shell/platform/gtk/gtk_tray.hpp"
#include "shell/platform/init_scripts.hpp"

namespace velquarin_desktop_lib::platform::gtk {
namespace {

constexpr std::string_view kGtkTarget = "velquarin_desktop_lib::platform::gtk";
// What the shell reads of a "vq_internal" message: its kind ("painted", "answer") and of an answer's text at most
// kAnswerExcerpt bytes.
constexpr std::size_t kInternalKindUnits = 16;
constexpr std::size_t kAnswerExcerpt = 512;
// How long the spare web view waits for the first window before it and its web process are dropped: far longer
// than a start takes to its window, even on a loaded machine.
constexpr guint kSpareViewSeconds = 30;

// Milliseconds since this process started, by the kernel's record of its start.
std::uint64_t ms_since_process_start() {
  namespace whole_file = desktop_core::util::whole_file;
  const std::string text = whole_file::read("/proc/self/stat", whole_file::kSmallFileCap).value_or(std::string());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name: state is field 3, starttime field 22.
  std::size_t pos = close + 2;
  for (int field = 3; field < 22 && pos < text.size(); ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  unsigned long long start_ticks = std::strtoull(text.c_str() + pos, nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
  double start_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(hz > 0 ? hz : 100);
  return now_ms > start_ms ? static_cast<std::uint64_t>(now_ms - start_ms) : 0;
}

class GtkShell;

// Posting to the loop, shared with what may outlive the shell (answers and channels held by other threads).
class LoopPost {
 public:
  // Runs fn on the loop's thread, always through a source of its own (never on the caller's stack: callers may
  // hold locks that what they post takes). False once the loop is gone; logs nothing.
  bool post(std::function<void()> fn);
  void end() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

 private:
  std::mutex mutex_;
  bool gone_ = false;  // guarded by mutex_
};

// A web view as answers and channels reach it from any thread. `view` is read and cleared on the loop's thread
// only; `alive` tells other threads that the view is gone.
struct ViewLink {
  std::shared_ptr<LoopPost> loop;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};
};

// One window with its web view. Owned by the shell's window map; GTK callbacks reach it through a raw pointer
// that lives until the window's destroy handler removes it.
struct WindowRecord {
  GtkShell* shell;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ViewLink> link;
  std::function<bool(std::string_view)> admits_navigation;  // the window's own filter; empty admits the app's pages
  bool painted_reported = false;
};

bool is_app_uri(const char* uri) { return uri != nullptr && is_app_url(uri); }

// Runs a page script in the view, on the loop, when the view is still there and still shows the app's own page.
// False when the view or the loop is gone.
bool post_to_view(const std::shared_ptr<ViewLink>& link, std::string script) {
  if (!link || !link->alive.load()) return false;
  std::weak_ptr<ViewLink> weak = link;
  return link->loop->post([weak, script = std::move(script)] {
    auto l = weak.lock();
    if (!l || l->view == nullptr || !is_app_uri(webkit_web_view_get_uri(l->view))) return;
    webkit_web_view_evaluate_javascript(l->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// A channel to a page callback of one web view. Its lock keeps the indexes in the order the texts are posted.
class GtkChannel final : public Channel {
 public:
  GtkChannel(std::weak_ptr<ViewLink> link, std::uint64_t callback) : link_(std::move(link)), callback_(callback) {}
  ~GtkChannel() override {
    std::lock_guard lock(mutex_);
    post_to_view(link_.lock(), channel_end_script(callback_, next_));
  }
  bool send(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!post_to_view(link_.lock(), channel_message_script(callback_, next_, text))) return false;
    ++next_;
    return true;
  }

 private:
  std::weak_ptr<ViewLink> link_;
  std::uint64_t callback_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;  // guarded by mutex_
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(AppConfig config);
  ~GtkShell() override;

  bool post(std::function<void()> fn) override;
  bool create_window(const WindowSpec& spec) override;
  WindowVisibility window_visibility(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_theme(NativeTheme theme) override;
  void no_window_expected() override { drop_spare_view(); }
  TrayBackend& tray_backend() override;
  void show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) override;
  int run(RunEventHandler on_run_event) override;
  void exit(int code) override;
  void restart() override;
  std::shared_ptr<linux_ports::notify::ToastPresenter> toast_presenter() const override { return presenter_; }
  std::shared_ptr<clipboard::ClipboardAccess> clipboard() const override { return clipboard_; }
  std::optional<std::string> engine_version() const override { return linked_engine_version(); }

  // GTK callbacks.
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_page_message(WindowRecord* record, JSCValue* message);
  void on_internal_message(WindowRecord* record, JSCValue* message);
  bool on_delete(WindowRecord* record);
  void on_destroy(WindowRecord* record);
  void on_focus(WindowRecord* record, bool in);
  void on_terminate();
  void handle_exit_request(int code);

 private:
  WindowRecord* find(std::string_view label);
  void fire(WindowEvent& ev);
  void end_process_now(int code, bool relaunch);
  [[noreturn]] void relaunch_now();
  // The one web context of every view, made once, with the shell.
  void make_web_context();
  // A web view of the context with no page yet, which the caller owns; the settings that must hold before the
  // engine starts its process for it are set.
  WebKitWebView* new_view() const;
  // The spare view (see spare_view_), or a new one when it is gone.
  WebKitWebView* take_view();
  void drop_spare_view();

  AppConfig config_;
  std::shared_ptr<linux_ports::notify::ToastPresenter> presenter_;
  const std::shared_ptr<clipboard::ClipboardAccess> clipboard_ = std::make_shared<GtkClipboardAccess>();
  std::shared_ptr<LoopPost> loop_post_ = std::make_shared<LoopPost>();
  WebKitWebContext* web_context_ = nullptr;
  // Made with the web context and told to run a script, which starts the engine's web process while the start
  // sequence runs: the first window's view is this one, so its page does not wait for the process's launch.
  // Dropped, and its process ended, when the start opens no window, or when no window took it in
  // kSpareViewSeconds.
  WebKitWebView* spare_view_ = nullptr;
  guint spare_drop_source_ = 0;
  GMainLoop* loop_ = nullptr;
  RunEventHandler on_run_event_;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows_;
  std::unique_ptr<TrayBackend> tray_;  // made on first use, on the loop's thread
  int exit_code_ = 0;
  // What set_theme last applied; the desktop's own until then. Loop only.
  NativeTheme theme_in_force_ = NativeTheme::system;
  bool terminating_ = false;  // a termination signal was handled; loop only
  std::atomic<bool> relaunch_marked_{false};
  // Guards the loop's state as other threads see it.
  std::mutex state_mutex_;
  bool running_ = false;
  bool loop_gone_ = false;
};

// --- closures posted to the loop -------------------------------------------------------------------------

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  try {
    p->fn();
  } catch (...) {
    VQ_WARN(kGtkTarget, "an operation posted to the event loop panicked");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

bool LoopPost::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

// --- construction ----------------------------------------------------------------------------------------

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  VQ_INFO(kGtkTarget, "a download was refused");
  webkit_download_cancel(download);
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->on_scheme_request(request);
}

GtkShell::GtkShell(AppConfig config)
    : config_(std::move(config)), presenter_(libnotify_presenter(config_.context.identifier)) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM, [](gpointer d) -> gboolean { static_cast<GtkShell*>(d)->on_terminate(); return G_SOURCE_CONTINUE; },
      this);
  g_unix_signal_add(
      SIGINT, [](gpointer d) -> gboolean { static_cast<GtkShell*>(d)->on_terminate(); return G_SOURCE_CONTINUE; },
      this);
  // Before the loop and the start: the engine's set-up and its network process hold the thread that makes them
  // (well over 100 ms, seconds on a loaded machine), and on the loop they held up a safe start's three seconds for
  // its tray and the exit.
  make_web_context();
}

void GtkShell::make_web_context() {
  if (web_context_) return;
  web_context_ = webkit_web_context_new_ephemeral();
  // Every page is embedded in the program: a cache would only hold copies of what is in memory already.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), scheme_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(download_started_cb), nullptr);

  // A script run in a view without a page makes the engine launch the view's web process, which its first page
  // then loads in.
  spare_view_ = new_view();
  webkit_web_view_evaluate_javascript(spare_view_, "0", 1, nullptr, nullptr, nullptr, nullptr, nullptr);
  spare_drop_source_ = g_timeout_add_seconds(
      kSpareViewSeconds,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        shell->spare_drop_source_ = 0;
        shell->drop_spare_view();
        return G_SOURCE_REMOVE;
      },
      this);
}

WebKitWebView* GtkShell::new_view() const {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, nullptr)));
  g_object_unref(ucm);
  // The dashboard is a light page: software rendering paints it without bringing up a GL context per view.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

WebKitWebView* GtkShell::take_view() {
  WebKitWebView* spare = std::exchange(spare_view_, nullptr);
  drop_spare_view();  // its timer
  return spare ? spare : new_view();
}

void GtkShell::drop_spare_view() {
  if (spare_drop_source_ != 0) g_source_remove(std::exchange(spare_drop_source_, 0));
  if (!spare_view_) return;
  gtk_widget_destroy(GTK_WIDGET(spare_view_));
  g_object_unref(std::exchange(spare_view_, nullptr));
}

GtkShell::~GtkShell() {
  loop_post_->end();
  for (auto& [label, record] : windows_) {
    record->link->alive.store(false);
    record->link->view = nullptr;
    if (record->window) {
      g_signal_handlers_disconnect_matched(record->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           record.get());
      gtk_widget_destroy(record->window);
    }
  }
  windows_.clear();
  drop_spare_view();
  const bool had_tray = tray_ != nullptr;
  tray_.reset();
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
  if (had_tray) {
    std::error_code ec;
    std::filesystem::remove_all(gtk::default_icon_dir(), ec);
  }
}

// --- the loop --------------------------------------------------------------------------------------------

bool GtkShell::post(std::function<void()> fn) {
  if (loop_post_->post(std::move(fn))) return true;
  VQ_INFO(kGtkTarget, "an operation was posted after the event loop ended; dropped");
  return false;
}

int GtkShell::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  {
    std::lock_guard lock(state_mutex_);
    running_ = true;
  }
  if (config_.setup) config_.setup(*this);
  g_main_loop_run(loop_);
  RunEvent last{RunEvent::Kind::exit, exit_code_, false};
  if (on_run_event_) on_run_event_(last);
  {
    std::lock_guard lock(state_mutex_);
    loop_gone_ = true;
    running_ = false;
  }
  loop_post_->end();
  if (relaunch_marked_) relaunch_now();
  return exit_code_;
}

void GtkShell::handle_exit_request(int code) {
  RunEvent ev{RunEvent::Kind::exit_requested, code, false};
  if (on_run_event_) on_run_event_(ev);
  if (ev.prevent_exit) {
    relaunch_marked_ = false;
    return;
  }
  exit_code_ = code;
  g_main_loop_quit(loop_);
}

void GtkShell::exit(int code) {
  bool reachable;
  {
    std::lock_guard lock(state_mutex_);
    reachable = running_ && !loop_gone_;
  }
  if (!reachable) {
    end_process_now(code, false);
    return;
  }
  // Never delivered on the caller's stack: the caller may hold a lock the run-event handler takes.
  post([this, code] { handle_exit_request(code); });
}

void GtkShell::restart() {
  bool reachable;
  {
    std::lock_guard lock(state_mutex_);
    reachable = running_ && !loop_gone_;
  }
  if (!reachable) {
    end_process_now(kRestartExitCode, true);
    return;
  }
  relaunch_marked_ = true;
  post([this] { handle_exit_request(kRestartExitCode); });
}

void GtkShell::end_process_now(int code, bool relaunch) {
  std::fflush(nullptr);
  if (relaunch) relaunch_now();
  ::_exit(code & 0xff);
}

void GtkShell::relaunch_now() {
  std::fflush(nullptr);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string program = ec ? std::string("/proc/self/exe") : exe.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : config_.relaunch_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // The relaunch failed: this process still ends.
  VQ_ERROR(kGtkTarget, "the program could not be relaunched", {"errno", errno});
  ::_exit(1);
}

void GtkShell::on_terminate() {
  terminating_ = true;
  if (config_.on_terminate) config_.on_terminate();
}

// --- pages -----------------------------------------------------------------------------------------------

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const auto* asset = assets::find(config_.context.assets, path);
  std::optional<std::string> bytes = asset ? assets::unpack(*asset) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  std::string mime(assets::mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", config_.context.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* record = static_cast<const WindowRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the engine cannot show it would download: nothing is downloaded.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (!is_app_uri(uri)) {
      // Pages of the app never leave it; links outside go through the page command that opens them.
      VQ_INFO(kGtkTarget, "a navigation away from the app was refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (record->admits_navigation && !record->admits_navigation(uri)) {
      VQ_INFO(kGtkTarget, "a navigation the window does not admit was refused", {"window", record->label});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}


GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// What the engine tells of a message string without copying it whole.
struct StringLook {
  double length = 0;         // in UTF-16 code units, never more than its size in UTF-8
  bool well_formed = false;  // no lone surrogate, at which the engine's conversion to UTF-8 would cut the text
  std::string head;          // its first code units as UTF-8
};

// Seconds after the first page's first frame when the process counts as at rest: its start is done, and the
// page's own first requests with it.
constexpr guint kRestSeconds = 5;

// Once per process: at rest, the heaps hand back their free pages (see core/ipc/heap.hpp).
void schedule_rest_trim() {
  static std::atomic<bool> scheduled{false};
  if (scheduled.exchange(true)) return;
  g_timeout_add_seconds_full(G_PRIORITY_LOW, kRestSeconds, [](gpointer) -> gboolean {
    desktop_core::ipc::heap::release_free_memory();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

// Through the engine's own built-in functions, called in the message's own context (the UI process's, which no
// page script reaches): String's length, isWellFormed and slice on the string's wrapper object. No script is
// evaluated, so the UI process never brings up the engine's parser and interpreter for a message (about 2 MiB of
// the engine's pages it would then keep).
std::optional<StringLook> look_at(JSCValue* value, std::size_t head_units) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  JSCContext* context = jsc_value_get_context(value);
  std::optional<StringLook> out;
  GObjectPtr<JSCValue> global(jsc_context_get_global_object(context));
  GObjectPtr<JSCValue> wrap(global ? jsc_value_object_get_property(global.get(), "Object") : nullptr);
  GObjectPtr<JSCValue> wrapper(wrap && jsc_value_is_function(wrap.get())
                                   ? jsc_value_function_call(wrap.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE)
                                   : nullptr);
  if (wrapper && jsc_value_is_object(wrapper.get())) {
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(wrapper.get(), "length"));
    GObjectPtr<JSCValue> well_formed(jsc_value_object_invoke_method(wrapper.get(), "isWellFormed", G_TYPE_NONE));
    GObjectPtr<JSCValue> head(jsc_value_object_invoke_method(wrapper.get(), "slice", G_TYPE_UINT, 0u, G_TYPE_UINT,
                                                             static_cast<guint>(head_units), G_TYPE_NONE));
    if (length && well_formed && head && jsc_value_is_number(length.get()) &&
        jsc_value_is_boolean(well_formed.get()) && jsc_value_is_string(head.get())) {
      GBytesPtr bytes(jsc_value_to_string_as_bytes(head.get()));
      gsize size = 0;
      const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
      out = StringLook{jsc_value_to_double(length.get()), jsc_value_to_boolean(well_formed.get()) == TRUE,
                       std::string(data ? data : "", data ? size : 0)};
    }
  }
  // An exception of ours (an engine without the methods) is not left for the engine's own next use of the context.
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  return out;
}

void ipc_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->on_page_message(record, webkit_javascript_result_get_js_value(result));
}

void internal_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->on_internal_message(record, webkit_javascript_result_get_js_value(result));
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  return record->shell->on_delete(record) ? TRUE : FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->on_destroy(record);
}

gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->on_focus(record, true);
  return FALSE;
}

gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->on_focus(record, false);
  return FALSE;
}

bool GtkShell::create_window(const WindowSpec& spec) {
  if (windows_.find(spec.label) != windows_.end()) return false;
  make_web_context();
  auto record = std::make_unique<WindowRecord>();
  record->shell = this;
  record->label = spec.label;

  WebKitWebView* view = take_view();
  // Scripts and handlers added now hold from the view's first page on.
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  // The shell's scripts first (the page IPC bootstrap before anything that uses it), then the window's own.
  auto add_script = [ucm](const std::string& script) {
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  };
  for (const auto& script : config_.context.init_scripts) add_script(script);
  for (const auto& script : spec.init_scripts) add_script(script);
  record->admits_navigation = spec.admits_navigation;
  std::string ipc_handler(kIpcHandler), internal_handler(kInternalHandler);
  webkit_user_content_manager_register_script_message_handler(ucm, ipc_handler.c_str());
  webkit_user_content_manager_register_script_message_handler(ucm, internal_handler.c_str());
  g_signal_connect(ucm, ("script-message-received::" + ipc_handler).c_str(), G_CALLBACK(ipc_message_cb),
                   record.get());
  g_signal_connect(ucm, ("script-message-received::" + internal_handler).c_str(),
                   G_CALLBACK(internal_message_cb), record.get());

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), record.get());
  g_signal_connect(view, "create", G_CALLBACK(create_cb), record.get());
  record->view = view;
  record->link = std::make_shared<ViewLink>();
  record->link->loop = loop_post_;
  record->link->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // On the web view, so that the minimum is the page's, whatever the window's decorations take.
  if (spec.min_width > 0 || spec.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_unref(view);  // the window holds it
  g_signal_connect(window, "delete-event", G_CALLBACK(delete_cb), record.get());
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focus_in_cb), record.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(focus_out_cb), record.get());
  record->window = window;

  std::string uri = std::string(kAppOrigin) + spec.path;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(window);
  windows_.emplace(spec.label, std::move(record));
  return true;
}

WindowRecord* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowVisibility GtkShell::window_visibility(std::string_view label) {
  auto* r = find(label);
  if (!r) return WindowVisibility::absent;
  return gtk_widget_get_visible(r->window) ? WindowVisibility::visible : WindowVisibility::hidden;
}

bool GtkShell::show_window(std::string_view label) {
  auto* r = find(label);
  if (!r) return false;
  gtk_window_deiconify(GTK_WINDOW(r->window));
  gtk_widget_show(r->window);
  return true;
}

bool GtkShell::hide_window(std::string_view label) {
  auto* r = find(label);
  if (!r) return false;
  gtk_widget_hide(r->window);
  return true;
}

bool GtkShell::focus_window(std::string_view label) {
  auto* r = find(label);
  if (!r) return false;
  gtk_window_deiconify(GTK_WINDOW(r->window));
  gtk_window_present(GTK_WINDOW(r->window));
  return true;
}

// WebKitGTK's prefers-color-scheme follows GTK's prefer-dark setting; resetting it gives back the desktop's choice
// (its settings service or settings file).
void GtkShell::set_theme(NativeTheme theme) {
  // Every change of the setting reloads the whole GTK theme on the loop, a reset too: the theme in force is left
  // alone (at the start that is the desktop's own, so a stored "system" costs nothing).
  if (theme == theme_in_force_) return;
  // After a termination signal the exit is under way, though the core may not have marked it yet: a reload now
  // would only hold up the exit request.
  if (terminating_) {
    VQ_DEBUG(kGtkTarget, "a theme change after the termination signal is not applied");
    return;
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  theme_in_force_ = theme;
  if (theme == NativeTheme::system) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    return;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == NativeTheme::dark ? TRUE : FALSE, nullptr);
}

void GtkShell::close_window(std::string_view label) {
  if (auto* r = find(label)) gtk_widget_destroy(r->window);
}

void GtkShell::fire(WindowEvent& ev) {
  for (auto& hook : config_.window_hooks) {
    try {
      hook(ev);
    } catch (...) {
      VQ_WARN(kGtkTarget, "a window event hook panicked");
    }
  }
}

bool GtkShell::on_delete(WindowRecord* record) {
  WindowEvent ev{record->label, WindowEvent::Kind::close_requested, false, config_.state};
  fire(ev);
  return ev.prevent_close;
}

void GtkShell::on_destroy(WindowRecord* record) {
  std::string label = record->label;
  record->link->alive.store(false);
  record->link->view = nullptr;
  WindowEvent ev{label, WindowEvent::Kind::destroyed, false, config_.state};
  fire(ev);
  windows_.erase(label);  // record is gone from here on
  bool running;
  {
    std::lock_guard lock(state_mutex_);
    running = running_ && !loop_gone_;
  }
  if (windows_.empty() && running) {
    // The last window closed: an exit request without a code, which the run-event handler may hold back.
    RunEvent req{RunEvent::Kind::exit_requested, std::nullopt, false};
    if (on_run_event_) on_run_event_(req);
    if (!req.prevent_exit) {
      exit_code_ = 0;
      g_main_loop_quit(loop_);
    }
  }
}

void GtkShell::on_focus(WindowRecord* record, bool in) {
  WindowEvent ev{record->label, in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused, false,
                 config_.state};
  fire(ev);
}

void GtkShell::on_page_message(WindowRecord* record, JSCValue* message) {
  // Only the app's own pages speak the page IPC; the navigation filter keeps others out, this keeps it so.
  if (!is_app_uri(webkit_web_view_get_uri(record->view))) return;
  std::weak_ptr<ViewLink> link = record->link;
  // Here every web view is the whole content of its window, and both carry one label.
  const auto answer_call = [link](std::uint64_t id) {
    return Resolver([link, id](Answer answer) { post_to_view(link.lock(), answer_script(id, answer)); });
  };
  const auto open_channel = [link](std::uint64_t callback) { return std::make_unique<GtkChannel>(link, callback); };
  const PageSource source{record->label, record->label, answer_call, open_channel};
  const auto refuse = [&](std::optional<std::uint64_t> id, PageMessageFault fault) {
    take_page_message(config_, source, std::unexpected(PageMessageRefusal{id, fault}));
  };
  // The size and the form are told by the engine before anything is copied: a refused message costs its head.
  const auto look = look_at(message, kPageMessageHead);
  if (!look) {
    refuse(std::nullopt, PageMessageFault::malformed);
    return;
  }
  if (look->length > static_cast<double>(kPageMessageLimit)) {
    refuse(page_message_id(look->head), PageMessageFault::too_large);
    return;
  }
  if (!look->well_formed) {
    refuse(page_message_id(look->head), PageMessageFault::not_text);
    return;
  }
  // With its length: a NUL inside is read, and refused, rather than ending the text.
  GBytesPtr bytes(jsc_value_to_string_as_bytes(message));
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  take_page_message(config_, source, parse_page_message(std::string_view(data ? data : "", data ? size : 0)));
}

void GtkShell::on_internal_message(WindowRecord* record, JSCValue* message) {
  if (!is_app_uri(webkit_web_view_get_uri(record->view))) return;
  constexpr std::size_t kHeadUnits = kInternalKindUnits + kAnswerExcerpt;
  const auto look = look_at(message, kHeadUnits);
  if (!look) return;
  const std::string_view text = look->head;
  auto nl = text.find('\n');
  std::string_view kind = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (kind == "painted") {
    if (record->painted_reported) return;
    record->painted_reported = true;
    VQ_INFO(kGtkTarget, "the page painted its first frame", {"window", record->label},
            {"since_start_ms", ms_since_process_start()});
    schedule_rest_trim();
  } else if (kind == "answer") {
    // No page of the app reports answers (test pages do): a line a page writes into the log is a warning, and
    // the log's repeat gate holds back a flood of them like any other.
    const std::string_view excerpt = desktop_core::util::utf8::cut_at_boundary(rest, kAnswerExcerpt);
    const bool cut = excerpt.size() < rest.size() || look->length > static_cast<double>(kHeadUnits) ||
                     !look->well_formed;
    static constexpr desktop_core::log::CallSite kAnswered{desktop_core::log::Level::WARN, kGtkTarget, __FILE__,
                                                           __LINE__};
    const desktop_core::log::Field fields[] = {{"window", record->label}, {"answer", excerpt}, {"cut", true}};
    desktop_core::log::event_with(kAnswered, "the page received a command answer",
                                  std::span(fields, cut ? 3 : 2));
  }
}

// --- tray ------------------------------------------------------------------------------------------------

TrayBackend& GtkShell::tray_backend() {
  if (!tray_) tray_ = gtk::indicator_tray(gtk::default_icon_dir());
  return *tray_;
}

// --- dialogs ---------------------------------------------------------------------------------------------

// The response ids of the custom buttons, first and second.
constexpr gint kFirstButton = 1;
constexpr gint kSecondButton = 2;

GtkWidget* message_dialog_widget(const MessageDialog& dialog) {
  const GtkMessageType type = dialog.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                            : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = GTK_BUTTONS_NONE;
  switch (dialog.buttons) {
    case MessageDialog::Buttons::ok: buttons = GTK_BUTTONS_OK; break;
    case MessageDialog::Buttons::ok_cancel: buttons = GTK_BUTTONS_OK_CANCEL; break;
    case MessageDialog::Buttons::yes_no: buttons = GTK_BUTTONS_YES_NO; break;
    case MessageDialog::Buttons::one_custom:
    case MessageDialog::Buttons::two_custom: break;
  }
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", dialog.text.c_str());
  // Labels are shown as given: a plain button has no mnemonics, so an underscore stays an underscore.
  auto add = [w](const std::string& label, gint id) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_dialog_add_action_widget(GTK_DIALOG(w), button, id);
    gtk_widget_show(button);
  };
  if (dialog.buttons == MessageDialog::Buttons::one_custom || dialog.buttons == MessageDialog::Buttons::two_custom) {
    add(dialog.first_label, kFirstButton);
  }
  if (dialog.buttons == MessageDialog::Buttons::two_custom) add(dialog.second_label, kSecondButton);
  gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  return w;
}

MessageResult result_of(const MessageDialog& dialog, gint response) {
  switch (response) {
    case GTK_RESPONSE_YES: return MessageResult::of(MessageResult::Kind::yes);
    case GTK_RESPONSE_NO: return MessageResult::of(MessageResult::Kind::no);
    case GTK_RESPONSE_OK: return MessageResult::of(MessageResult::Kind::ok);
    case kFirstButton: return MessageResult::chosen(dialog.first_label);
    case kSecondButton: return MessageResult::chosen(dialog.second_label);
    default: return MessageResult::of(MessageResult::Kind::cancel);  // Cancel, Escape or the window closed
  }
}

// What a shown dialog's response handler holds: the request (for its labels) and the answer callback.
struct Shown {
  MessageDialog dialog;
  std::shared_ptr<std::function<void(MessageResult)>> answered;
};

void GtkShell::show_message(MessageDialog dialog, std::function<void(MessageResult)> answered) {
  auto shared = std::make_shared<std::function<void(MessageResult)>>(std::move(answered));
  bool posted = post([dialog = std::move(dialog), shared] {
    GtkWidget* w = message_dialog_widget(dialog);
    // The handler's data belongs to the signal connection, which frees it with the dialog.
    auto* held = std::make_unique<Shown>(Shown{dialog, shared}).release();
    g_signal_connect_data(
        w, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* shown = static_cast<Shown*>(data);
          auto fn = std::move(*shown->answered);
          *shown->answered = nullptr;
          const MessageResult result = result_of(shown->dialog, response);
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn(result);
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
    gtk_widget_show(w);
  });
  if (!posted && *shared) (*shared)(MessageResult::of(MessageResult::Kind::not_shown));
}

// Every window's icon: the mark at each compiled-in size, from which the window manager picks.
void set_default_window_icon() {
  GList* list = nullptr;
  for (const app_icon::Image& image : app_icon::images()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    const bool written = gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr);
    // Closed whatever the write said: a loader must be closed before it goes.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) list = g_list_append(list, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  if (!list) {
    VQ_WARN(kGtkTarget, "the window icon could not be decoded");
    return;
  }
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

std::optional<std::string> linked_engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

ShellFactory factory() {
  return [](AppConfig config) -> std::expected<std::unique_ptr<Shell>, std::string> {
    // Before GTK starts, so that what GTK, WebKitGTK and GLib log from then on is in the program's log.
    logging::bridge_library_log(install_glib_log_writer);
    // The program's name and window class tie its windows to the installed desktop entry (StartupWMClass).
    g_set_prgname(std::string(app_icon::kProgramName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display could be opened"));
    gdk_set_program_class(std::string(app_icon::kWindowClass).c_str());
    set_default_window_icon();
    return std::make_unique<GtkShell>(std::move(config));
  };
}

}  // namespace velquarin_desktop_lib::platform::gtk
