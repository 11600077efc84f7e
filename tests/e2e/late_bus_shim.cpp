// Loaded into the program with LD_PRELOAD: the answer to the first g_bus_get
// that goes through the dynamic linker (the tray indicator's own) comes 1.5 s
// late. The indicator then always meets the tray host before it has its bus
// connection, as it does now and then on a busy machine.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>

namespace {

struct Late {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GObject* source;
  GAsyncResult* result;
};

void answer_late(GObject* source, GAsyncResult* result, gpointer data) {
  auto* late = static_cast<Late*>(data);
  late->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1500, [](gpointer data) -> gboolean {
    auto* late = static_cast<Late*>(data);
    late->callback(late->source, late->result, late->user_data);
    g_object_unref(late->result);
    if (late->source) g_object_unref(late->source);
    delete late;
    return G_SOURCE_REMOVE;
  }, late);
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static std::atomic<bool> delayed = false;
  if (!delayed.exchange(true)) return real(bus_type, cancellable, answer_late, new Late{callback, user_data, nullptr, nullptr});
  real(bus_type, cancellable, callback, user_data);
}
