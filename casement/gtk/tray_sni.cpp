// The StatusNotifierItem written over GDBus. The common indicator library cannot set a
// tooltip, and the tooltip carries what the program wants to say, so the item is our own;
// its menu is exported with libdbusmenu-glib.
#include "tray_host.hpp"

#include "casement/boundary.hpp"
#include "dbusmenu_library.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <vector>

namespace casement::gtk {
namespace {

// The watcher's well-known name. It is used both as the call's destination interface in
// on_watcher_appeared and as the name watched in the constructor.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// A registration call with no reply within 10 s reaches on_registered as a non-cancellation error,
// so the item then reports itself as not shown.
constexpr int kWatcherCallTimeoutMs = 10000;

// on_get_property answers every property named here, and on_method receives only the methods
// listed, including Scroll, which it answers but ignores.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The XML is parsed on the first call only and the node is kept for the rest of the process. A
// parse failure aborts through g_error. The node holds one interface, so index 0 is the
// StatusNotifierItem.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = [] {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!info) g_error("StatusNotifierItem interface: %s", error->message);
    return info;
  }();
  return node->interfaces[0];
}

// Object paths allow [A-Za-z0-9_] only.
std::string path_element(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  // Each disallowed byte becomes one "_", so "my-tray.1" gives "my_tray_1". Empty text gives "_"
  // rather than an empty element, which would leave "//" in the path.
  return out.empty() ? "_" : out;
}

// The list has at most one entry. An absent icon, or one with zero width or height, gives an empty
// array, which is also what the overlay, attention and tooltip pixmaps are sent as.
GVariant* pixmaps(const std::optional<IconPixels>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width > 0 && icon->height > 0) {
    std::string data = argb32_pixmap(*icon);
    // The element size is 1 because each element is a byte. data holds 4 bytes per pixel from
    // argb32_pixmap.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

class Sni;

// There is one hook per menu item, owned by the Sni's hooks_. Each hook is handed to that item's
// activation signal, so the pointer stays valid as long as the tray does and tells which item id
// to report.
struct ItemHook {
  Sni* sni;
  std::string id;
};

// The constructor exports the menu, registers the item object and starts watching for the watcher.
// Each appearance of the watcher sends a registration, and its reply or the watcher's
// disappearance goes through shown(), which passes changes on to on_shown.
class Sni final : public SniTray {
 public:
  Sni(GDBusConnection* bus, const TraySpec& spec, const std::string& app_id,
      TrayCallbacks callbacks, std::function<void(bool)> on_shown)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        spec_(spec),
        app_id_(app_id),
        callbacks_(std::move(callbacks)),
        on_shown_(std::move(on_shown)),
        tooltip_(spec.tooltip),
        cancel_(g_cancellable_new()) {
    // The counter is shared by every Sni, so paths stay unique even for two trays with the same
    // id. For example, the first tray with id "main" gets "/org/casement/tray/main_1".
    static std::atomic<int> serial{0};
    path_ = "/org/casement/tray/" + path_element(spec.id) + "_" + std::to_string(++serial);
    // The menu is exported before the object, so menu_path_ is already set when a host first reads
    // the Menu property.
    export_menu();
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    GError* error = nullptr;
    // this is the user data of every callback and no destroy notify is given. The destructor
    // therefore unregisters the object before the Sni is freed.
    object_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), item_interface_info(),
                                                   &vtable, this, nullptr, &error);
    if (!object_id_) {
      spdlog::warn("tray icon {}: cannot export it on the session bus: {}", spec.id,
                   error ? error->message : "unknown error");
      g_clear_error(&error);
      // shown_ is still empty here, so this first report reaches on_shown(false) during
      // construction and lets the host fall back to XEmbed.
      shown(false);
      return;
    }
    // GDBus calls the appeared handler when the watcher already owns the name, and the vanished
    // handler when nobody owns it. Either way a first report follows soon after construction.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  ~Sni() override {
    // Cancelling comes first, so a pending registration reply arrives as G_IO_ERROR_CANCELLED and
    // on_registered returns without touching the freed object.
    g_cancellable_cancel(cancel_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_server_) g_object_unref(menu_server_);
    if (menu_root_) g_object_unref(menu_root_);
    g_object_unref(cancel_);
    g_object_unref(bus_);
  }

  void set_tooltip(const std::optional<std::string>& text) override {
    tooltip_ = text;
    // Before export, or after export failed, only the stored text changes. Hosts that receive
    // NewToolTip re-read ToolTip, which is built from tooltip_.
    if (object_id_) emit("NewToolTip");
  }

  void menu_chosen(const std::string& item_id) {
    if (callbacks_.on_menu) callbacks_.on_menu(spec_.id, item_id);
  }

 private:
  void export_menu() {
    // Without a menu in the spec, menu_path_ stays empty and the Menu property answers
    // "/NO_DBUSMENU".
    if (!spec_.menu) return;
    const DbusmenuLoad& loaded = dbusmenu_library();
    if (!loaded.library) {
      // The icon still shows and answers clicks; only its menu is missing.
      spdlog::warn("the tray menu cannot be exported: {}", loaded.error);
      return;
    }
    const DbusmenuLibrary& dbusmenu = *loaded.library;
    menu_path_ = path_ + "/menu";
    menu_server_ = dbusmenu.server_new(menu_path_.c_str());
    menu_root_ = dbusmenu.menuitem_new();
    for (const MenuItem& item : spec_.menu->items) {
      DbusmenuMenuitem* mi = dbusmenu.menuitem_new();
      dbusmenu.property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu.property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      dbusmenu.property_set_bool(mi, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // Each hook sits behind a unique_ptr, so growing the vector does not move the hooks the
      // signals point at.
      hooks_.push_back(std::make_unique<ItemHook>(ItemHook{this, item.id}));
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                       hooks_.back().get());
      dbusmenu.child_append(menu_root_, mi);
      g_object_unref(mi);
    }
    dbusmenu.server_set_root(menu_server_, menu_root_);
  }

  // A null destination broadcasts the signal. No arguments are sent, so only argument-less signals
  // such as NewToolTip fit here.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, signal, nullptr,
                                  nullptr);
  }

  // The optional starts empty, so the first report always goes through, and later repeats of the
  // same value are dropped. For example, a vanished watcher followed by a refused registration
  // yields one on_shown(false).
  void shown(bool now) {
    if (shown_ == now) return;
    shown_ = now;
    if (on_shown_) on_shown_(now);
  }

  // Every D-Bus activation is reported as a released Click. Presses and double clicks never come
  // through this path.
  void click(MouseButton button) {
    TrayIconEvent event;
    event.kind = TrayEventKind::Click;
    event.button = button;
    event.button_state = MouseButtonState::Up;
    if (callbacks_.on_event) callbacks_.on_event(spec_.id, event);
  }

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* hook = static_cast<ItemHook*>(data);
    hook->sni->menu_chosen(hook->id);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Sni*>(data);
    const std::string_view name = method;
    // Answer first: the handlers may take a while (showing a window), the host need not wait.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    guard_boundary("a tray icon's D-Bus method", [&] {
      if (name == "Activate") {
        // Activate maps to the left button, SecondaryActivate to the middle and ContextMenu to the
        // right. Any other method, such as Scroll, has already been answered and is otherwise
        // ignored.
        self->click(MouseButton::Left);
      } else if (name == "SecondaryActivate") {
        self->click(MouseButton::Middle);
      } else if (name == "ContextMenu") {
        self->click(MouseButton::Right);
      }
    });
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Sni*>(data);
    std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    // The id is the application id joined to the tray id, so app "notes" with tray "main" reads
    // "notes-main".
    if (p == "Id") return g_variant_new_string((self->app_id_ + "-" + self->spec_.id).c_str());
    if (p == "Title") return g_variant_new_string(self->spec_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(self->spec_.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(std::nullopt);
    // Every icon name is empty, so hosts draw from the pixmaps instead.
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip") {
      // (icon name, icon pixmaps, title, description): the text is the title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt),
                           self->tooltip_ ? self->tooltip_->c_str() : "", "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu")
      return g_variant_new_object_path(self->menu_path_.empty() ? "/NO_DBUSMENU"
                                                                : self->menu_path_.c_str());
    // A property outside this list gets UNKNOWN_PROPERTY and a null value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data) {
    auto* self = static_cast<Sni*>(data);
    // The registration names our object path; the watcher takes the sender from the call.
    g_dbus_connection_call(self->bus_, owner, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->path_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherCallTimeoutMs, self->cancel_,
                           on_registered, self);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // A cancellation happens only while the Sni is being destroyed, so data must not be
    // dereferenced before this check.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the item is gone
    }
    auto* self = static_cast<Sni*>(data);
    if (error) {
      spdlog::warn("tray icon {}: the status notifier watcher refused it: {}", self->spec_.id,
                   error->message);
      g_error_free(error);
      self->shown(false);
      return;
    }
    self->shown(true);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Sni*>(data)->shown(false);
  }

  GDBusConnection* bus_;
  TraySpec spec_;
  std::string app_id_;
  TrayCallbacks callbacks_;
  std::function<void(bool)> on_shown_;
  std::optional<std::string> tooltip_;
  GCancellable* cancel_;
  std::string path_;
  std::string menu_path_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::vector<std::unique_ptr<ItemHook>> hooks_;
  // Empty until the first report, so the first call of shown() is never dropped as a repeat.
  std::optional<bool> shown_;
};

}  // namespace

// Each RGBA pixel is reordered to A,R,G,B bytes. For example, {10,20,30,255} becomes
// {255,10,20,30}. A tail of 1 to 3 bytes that is not a whole pixel is dropped.
std::string argb32_pixmap(const IconPixels& icon) {
  std::string out;
  out.reserve(icon.rgba.size());
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out += static_cast<char>(icon.rgba[i + 3]);
    out += static_cast<char>(icon.rgba[i]);
    out += static_cast<char>(icon.rgba[i + 1]);
    out += static_cast<char>(icon.rgba[i + 2]);
  }
  return out;
}

std::unique_ptr<SniTray> make_sni_tray(GDBusConnection* bus, const TraySpec& spec,
                                       const std::string& app_id, TrayCallbacks callbacks,
                                       std::function<void(bool)> on_shown) {
  return std::make_unique<Sni>(bus, spec, app_id, std::move(callbacks), std::move(on_shown));
}

// With no bus this does nothing. A missing count is sent as 0 with count-visible false, and so is
// a zero count; 5 is sent as 5 with the badge visible.
void emit_launcher_entry(GDBusConnection* bus, const std::string& app_id,
                         std::optional<std::uint64_t> count) {
  if (!bus) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&props, "{sv}", "count-visible",
                        g_variant_new_boolean(count.has_value() && *count > 0));
  std::string uri = "application://" + app_id + ".desktop";
  std::string path = "/com/canonical/unity/launcherentry/" + path_element(app_id);
  g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
}

}  // namespace casement::gtk
