// A small StatusNotifierItem watcher and host for a private session bus: it
// owns org.kde.StatusNotifierWatcher, keeps the list of registered items
// (dropping an item when its owner leaves the bus) and prints one line per
// change:
//   ready
//   registered <item>
//   unregistered <item>
// The list is also readable as the property RegisteredStatusNotifierItems.
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Tracks tray items for one session bus from a single GLib main loop. main connects, exports the
// object described by this XML and then requests the bus name; from there on everything happens in
// callbacks. on_call adds an entry to the shared watcher and starts a name watch,
// on_owner_vanished removes entries again, and on_get reads them. Both changes go out twice, as a
// line on stdout and as a D-Bus signal.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

struct Watcher {
  GDBusConnection* connection = nullptr;
  // item -> the name watch on its owner
  std::map<std::string, guint> items;
};

Watcher watcher;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // When stdout is a pipe it is block buffered, so without the flush a process waiting for a line
  // would not see it in time.
  std::fflush(stdout);
}

void emit(const char* signal, const std::string& item) {
  g_dbus_connection_emit_signal(watcher.connection, nullptr, kPath, kInterface, signal,
                                g_variant_new("(s)", item.c_str()), nullptr);
}

// GIO also calls this when the name has no owner at the moment the watch starts, so registering an
// unowned name gives "registered" and soon after "unregistered".
void on_owner_vanished(GDBusConnection*, const gchar* name, gpointer) {
  const std::string prefix = name;
  for (auto it = watcher.items.begin(); it != watcher.items.end();) {
    // The slash keeps similar names apart: when :1.4 leaves, :1.4/Item matches but :1.42/Item does
    // not.
    if (it->first == prefix || it->first.starts_with(prefix + "/")) {
      // One connection may have several items, each with its own watch. The first callback drops
      // them all, and ending their watches here keeps the others from firing later.
      g_bus_unwatch_name(it->second);
      say("unregistered " + it->first);
      emit("StatusNotifierItemUnregistered", it->first);
      // The key is used above, so the entry goes last; erase returns the next valid iterator.
      it = watcher.items.erase(it);
    } else {
      ++it;
    }
  }
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  // The & borrows the string from parameters instead of copying it, so it must not be freed here.
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An object path names an item of the caller's own connection.
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    // For the path /Item sent by :1.7, the item is :1.7/Item and the watched owner is :1.7. A
    // plain bus name serves as both.
    const std::string owner = service[0] == '/' ? std::string(sender) : std::string(service);
    // A repeated registration is still answered, but adds no second watch, line or signal.
    if (!watcher.items.contains(item)) {
      watcher.items[item] = g_bus_watch_name_on_connection(watcher.connection, owner.c_str(),
                                                           G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                           on_owner_vanished, nullptr, nullptr);
      say("registered " + item);
      emit("StatusNotifierItemRegistered", item);
    }
  }
  // Neither method has output arguments, so an empty reply fits both; registering a host does
  // nothing else.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    // The explicit type lets an empty list still form a valid string array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& [item, watch] : watcher.items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Only ProtocolVersion is left among the declared properties.
  return g_variant_new_int32(0);
}

}  // namespace

int main() {
  GError* error = nullptr;
  watcher.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!watcher.connection) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  // The object is exported before the name is requested, so by the time "ready" is printed calls
  // can be answered.
  if (!g_dbus_connection_register_object(watcher.connection, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      watcher.connection, kInterface, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
      [](GDBusConnection*, const gchar* name, gpointer loop) {
        std::fprintf(stderr, "cannot own %s\n", name);
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
      },
      loop, nullptr);
  // Only the name-lost handler quits the loop, hence the failure status after it.
  g_main_loop_run(loop);
  return 1;
}
