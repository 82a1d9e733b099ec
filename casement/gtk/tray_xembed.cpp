// The tray icon for trays that speak XEmbed (plain X11 panels), and the choice between it
// and the StatusNotifierItem.
#include "tray_host.hpp"

#include "casement/boundary.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace casement::gtk {
namespace {

// GtkStatusIcon is deprecated, but it is what XEmbed trays still show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_of(const IconPixels& icon) {
  // The pixbuf keeps its own reference to the bytes, so the unref below does not free the pixels.
  // Rows are width*4 bytes with alpha, so rgba must hold width*height*4 bytes.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

class Xembed;

// This ItemHook lives in this file's unnamed namespace and is a different type from the one in
// tray_sni.cpp. It points at the Xembed tray and is owned by its hooks_.
struct ItemHook {
  Xembed* tray;
  std::string id;
};

class Xembed final : public XembedTray {
 public:
  Xembed(const TraySpec& spec, TrayCallbacks callbacks)
      : id_(spec.id), callbacks_(std::move(callbacks)), menu_on_left_(spec.menu_on_left_click) {
    if (spec.icon && spec.icon->width > 0 && spec.icon->height > 0) {
      GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
      icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    } else {
      icon_ = gtk_status_icon_new();
    }
    // The icon starts hidden. Only TrayHost's show_xembed makes it visible.
    gtk_status_icon_set_visible(icon_, FALSE);
    gtk_status_icon_set_title(icon_, spec.title.c_str());
    set_tooltip(spec.tooltip);
    if (spec.menu) {
      menu_ = gtk_menu_new();
      // ref_sink takes ownership of the floating menu. The destructor balances it by destroying
      // and then unreffing.
      g_object_ref_sink(menu_);
      for (const MenuItem& item : spec.menu->items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        hooks_.push_back(std::make_unique<ItemHook>(ItemHook{this, item.id}));
        g_signal_connect(mi, "activate", G_CALLBACK(on_item), hooks_.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
      }
      gtk_widget_show_all(menu_);
    }
    // Presses and releases share one handler. A double click reaches it as a GDK_2BUTTON_PRESS
    // press event.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  }

  ~Xembed() override {
    // The handlers are disconnected before the unref, so no handler can run with this once the
    // tray is gone.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  void set_tooltip(const std::optional<std::string>& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text ? text->c_str() : nullptr);
  }

  void set_visible(bool visible) override { gtk_status_icon_set_visible(icon_, visible); }

  void chosen(const std::string& item_id) {
    if (callbacks_.on_menu) callbacks_.on_menu(id_, item_id);
  }

 private:
  static void on_item(GtkMenuItem*, gpointer data) {
    auto* hook = static_cast<ItemHook*>(data);
    hook->tray->chosen(hook->id);
  }

  // Buttons other than 1 to 3, and other event types such as a triple click, return FALSE and are
  // left to GTK. A right press or, with menu_on_left_, a left release pops the menu after the
  // event is reported. A double click is marked DoubleClick, so it never pops the menu.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Xembed*>(data);
    TrayIconEvent ev;
    switch (event->button) {
      case 1:
        ev.button = MouseButton::Left;
        break;
      case 2:
        ev.button = MouseButton::Middle;
        break;
      case 3:
        ev.button = MouseButton::Right;
        break;
      default:
        return FALSE;
    }
    if (event->type == GDK_2BUTTON_PRESS) {
      ev.kind = TrayEventKind::DoubleClick;
      ev.button_state = MouseButtonState::Down;
    } else if (event->type == GDK_BUTTON_PRESS) {
      ev.button_state = MouseButtonState::Down;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      ev.button_state = MouseButtonState::Up;
    } else {
      return FALSE;
    }
    if (self->callbacks_.on_event) self->callbacks_.on_event(self->id_, ev);
    bool pops = ev.kind == TrayEventKind::Click &&
                ((ev.button == MouseButton::Right && ev.button_state == MouseButtonState::Down) ||
                 (ev.button == MouseButton::Left && ev.button_state == MouseButtonState::Up &&
                  self->menu_on_left_));
    if (pops && self->menu_) {
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    // Returning TRUE stops GTK's own handling of the handled button.
    return TRUE;
  }

  std::string id_;
  TrayCallbacks callbacks_;
  bool menu_on_left_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<ItemHook>> hooks_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<XembedTray> make_xembed_tray(const TraySpec& spec, TrayCallbacks callbacks) {
  return std::make_unique<Xembed>(spec, std::move(callbacks));
}

// Long enough for the window's page to have started: making a status icon takes the main
// thread several milliseconds, which the page's starting processes would wait for.
constexpr guint kFirstXembedDelayMs = 1000;

// The timer runs at idle priority. Until it fires, show_xembed only records whether the icon is
// wanted. callbacks is copied into callbacks_ because it is moved into the SNI tray further down.
TrayHost::TrayHost(GDBusConnection* bus, const TraySpec& spec, const std::string& app_id,
                   TrayCallbacks callbacks)
    : spec_(spec), callbacks_(callbacks) {
  first_wait_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, kFirstXembedDelayMs,
      [](gpointer data) -> gboolean {
        auto* host = static_cast<TrayHost*>(data);
        guard_boundary("the tray's XEmbed icon", [host] { host->first_wait_over(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (!bus) {
    // With no bus there is no SNI, but the icon still waits for the timer, since only
    // xembed_wanted_ is set here.
    show_xembed(true);
    return;
  }
  // The XEmbed icon is made only when no watcher holds the item: the watcher's answer comes
  // from the loop, and showing both icons on a desktop with both kinds of tray would flash a
  // second one.
  sni_ = make_sni_tray(bus, spec, app_id, std::move(callbacks),
                       [this](bool sni_shown) { show_xembed(!sni_shown); });
}

TrayHost::~TrayHost() {
  // A pending timer is removed so it cannot call into a destroyed host. first_wait_over zeroes the
  // id, so a source that already fired is not removed twice.
  if (first_wait_ != 0) g_source_remove(first_wait_);
}

void TrayHost::first_wait_over() {
  first_wait_ = 0;
  if (xembed_wanted_) show_xembed(true);
}

// Before the icon exists, only the latest wish is stored, and a hidden icon is never created. For
// example, SNI failure in the constructor sets the wish; when the timer fires, the icon is made
// and shown.
void TrayHost::show_xembed(bool visible) {
  if (!xembed_) {
    xembed_wanted_ = visible;
    if (!visible || first_wait_ != 0) return;
    xembed_ = make_xembed_tray(spec_, callbacks_);
  }
  xembed_->set_visible(visible);
}

void TrayHost::set_tooltip(const std::optional<std::string>& text) {
  // The tooltip is kept in spec_, so an XEmbed icon made later starts with the current text.
  spec_.tooltip = text;
  if (xembed_) xembed_->set_tooltip(text);
  if (sni_) sni_->set_tooltip(text);
}

}  // namespace casement::gtk
