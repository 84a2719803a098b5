/*
 * Plays the desktop notification service on a message bus, so that tests can see what a client
 * sends and answer as a user would. The constructor connects, exports the object and claims the
 * well-known name on the calling thread, then hands the main context to a thread of its own that
 * runs the loop. Method calls arrive on that thread; Notify calls are stored under a mutex and
 * wake waiting tests. Tests read the stored calls and send signals back over the same connection.
 */
#include "tests/support/notifications/notification_service.hpp"

#include "tests/support/patience.hpp"

namespace vq_test {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// GDBus checks incoming arguments against this description before it calls on_method, so the
// format strings there must agree with the signatures here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

NotificationService::NotificationService(const std::string& address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Registration binds the object's callbacks to the context that is the thread default at that
  // moment, so this push must come first for them to run on the loop's thread.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationService::on_method, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so a client that finds the name owned
    // also finds the object. this comes back as on_method's data pointer.
    g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The flag asks the bus not to queue the request: if another connection owns the name, the
    // answer is not 1 and owned_ becomes false.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned_ = answer == 1;  // the primary owner
      g_variant_unref(reply);
    }
  } else if (error) {
    g_error_free(error);
  }
  // A context can be owned by one thread at a time, so it is given up here before the new thread
  // pushes it.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

NotificationService::~NotificationService() {
  g_main_loop_quit(loop_);
  thread_.join();
  // Comes after the join, when the loop can no longer dispatch a handler that uses the connection
  // or this object.
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs on the loop's thread. A branch must answer its invocation exactly once, or the caller is
// left waiting for a reply.
void NotificationService::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotificationService*>(data);
  const std::string name(method);
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "vq", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The reply goes first, then the signal with reason 3, closed by a call. The id is not looked
    // up, so an id that was never handed out is signalled too.
    self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "Notify") {
    Call call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The strings taken with & borrow from parameters and must not be freed, while the two
    // iterators are allocated and are freed below. The replaced id is read but not used, so a
    // replacing call gets a new id as well.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    call.app_name = app;
    call.summary = summary;
    call.body = body;
    // Keys and labels arrive in one flat list and are kept that way: "default", "Open" gives two
    // entries.
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed, but value is a new reference on each round and is released below. Hints
    // of other types than string are dropped.
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        call.string_hints[key] = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      // Numbering and storing under one lock keeps calls_ in id order. Both happen before the
      // reply, so a client that has its id can rely on the call being recorded.
      std::lock_guard lock(self->mutex_);
      call.id = self->next_id_++;
      self->calls_.push_back(call);
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  }
}

// Counts calls since construction, so a count already reached answers at once; false means that
// kPatience ran out.
bool NotificationService::calls_reached(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
}

// i counts from 0, and an index past the last recorded call throws std::out_of_range.
NotificationService::Call NotificationService::call(std::size_t i) {
  std::lock_guard lock(mutex_);
  return calls_.at(i);
}

// Takes over the floating reference that g_variant_new returns. The null destination broadcasts
// the signal, and the flush blocks until it has been written out.
void NotificationService::emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, signal, parameters, nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void NotificationService::invoke_default(std::uint32_t id) {
  emit("ActionInvoked", g_variant_new("(us)", id, "default"));
}

void NotificationService::close(std::uint32_t id, std::uint32_t reason) {
  emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace vq_test
