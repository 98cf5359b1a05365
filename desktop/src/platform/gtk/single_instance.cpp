#include "platform/gtk/single_instance.hpp"

#include <filesystem>

namespace murva::platform {

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& identifier) {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  if (g_application_id_is_valid(identifier.c_str())) {
    GtkApplication* application =
        gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Without a session bus the registration succeeds as a copy that is not unique: then the
    // lock below decides.
    if (g_application_register(G_APPLICATION(application), nullptr, nullptr)) {
      if (g_application_get_is_remote(G_APPLICATION(application))) {
        // The running copy presents its window with this start's startup notification.
        g_application_activate(G_APPLICATION(application));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
          g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        // Kept: GApplication has no way to leave the bus but its own main loop, and it warns on
        // standard error when a registered copy is let go. This start ends right after.
        return nullptr;
      }
      g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer s) {
                         static_cast<SingleInstance*>(s)->later_start();
                       }),
                       self.get());
      self->application_ = application;
    } else {
      g_object_unref(application);
    }
  }
  // Runtime folder: XDG_RUNTIME_DIR, or the cache folder where that is not set.
  InstanceClaim claimed =
      InstanceClaim::in(std::filesystem::path(g_get_user_runtime_dir()) / identifier / "instance");
  if (claimed.handed_over) return nullptr;
  self->lock_ = std::move(claimed.held);
  if (self->lock_) self->lock_->on_later_start([s = self.get()] { s->later_start(); });
  return self;
}

}  // namespace murva::platform
