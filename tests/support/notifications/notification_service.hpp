#pragma once

// A small desktop notification service of the tests' own on a given bus (org.freedesktop.Notifications: Notify,
// CloseNotification, GetCapabilities, GetServerInformation, and the ActionInvoked and NotificationClosed signals),
// run on a thread of its own. It records each Notify call and sends the signals a user's click or close would.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq_test {

class NotificationService {
 public:
  struct Call {
    std::uint32_t id;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> string_hints;
  };

  // Connects to the bus at `address` and owns the service's name; false from ready() when it could not.
  explicit NotificationService(const std::string& address);
  ~NotificationService();

  bool ready() const { return owned_; }
  // Waits (bounded) until `count` Notify calls came.
  bool calls_reached(std::size_t count);
  Call call(std::size_t i);
  // What the service says when the user clicks the toast's default action, or closes it (reason 2: dismissed).
  void invoke_default(std::uint32_t id);
  void close(std::uint32_t id, std::uint32_t reason = 2);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void emit(const char* signal, GVariant* parameters);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::uint32_t next_id_ = 1;
};

}  // namespace vq_test
