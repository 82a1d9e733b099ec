// Tray icons on the desktop: a StatusNotifierItem over D-Bus while a watcher is there, and a
// GtkStatusIcon (XEmbed) otherwise. Private to the GTK backend.
#pragma once

#include "casement/tray_types.hpp"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace casement::gtk {

struct TrayCallbacks {
  std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event;
  std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu;
};

// A StatusNotifierItem with its menu (com.canonical.dbusmenu) exported on `bus`. It
// registers with org.kde.StatusNotifierWatcher whenever one is on the bus (at once, or when
// one appears later) and tells `on_shown` whether a watcher holds it.
class SniTray {
 public:
  virtual ~SniTray() = default;
  virtual void set_tooltip(const std::optional<std::string>& text) = 0;
};
std::unique_ptr<SniTray> make_sni_tray(GDBusConnection* bus, const TraySpec& spec,
                                       const std::string& app_id, TrayCallbacks callbacks,
                                       std::function<void(bool)> on_shown);

// A GtkStatusIcon for trays that speak XEmbed; created hidden.
class XembedTray {
 public:
  virtual ~XembedTray() = default;
  virtual void set_tooltip(const std::optional<std::string>& text) = 0;
  virtual void set_visible(bool visible) = 0;
};
std::unique_ptr<XembedTray> make_xembed_tray(const TraySpec& spec, TrayCallbacks callbacks);

// One tray icon, shown whichever way the desktop can.
class TrayHost {
 public:
  // `bus` may be null (no session bus): the XEmbed icon alone.
  TrayHost(GDBusConnection* bus, const TraySpec& spec, const std::string& app_id,
           TrayCallbacks callbacks);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  void set_tooltip(const std::optional<std::string>& text);

 private:
  void show_xembed(bool visible);
  void first_wait_over();

  TraySpec spec_;  // the XEmbed icon is made from it when first needed
  TrayCallbacks callbacks_;
  std::unique_ptr<XembedTray> xembed_;
  std::unique_ptr<SniTray> sni_;
  // The XEmbed icon is first made a moment after the host: until then only whether it is
  // wanted is kept.
  guint first_wait_ = 0;
  bool xembed_wanted_ = false;
};

// The ARGB32 pixmap of a StatusNotifierItem (network byte order) from RGBA pixels.
std::string argb32_pixmap(const IconPixels& icon);

// com.canonical.Unity.LauncherEntry Update for "application://<app_id>.desktop".
void emit_launcher_entry(GDBusConnection* bus, const std::string& app_id,
                         std::optional<std::uint64_t> count);

}  // namespace casement::gtk
