// What every bare baseline shares: a WebKitGTK window set up the way the program sets up its
// window "main" (the same environment defaults, two secure custom schemes, a user content
// manager with one script message handler, console messages on standard output as in a
// development build, a centred 1280 x 800 window with an 800 x 600 minimum), so that a
// benchmark measures the program's own work and not a difference in settings.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The program's start-up marks, in the same form: the steps the bare program shares with it.
#include <casement/startup_marks.hpp>

#include <cstring>

namespace bare {

// The program's schemes: its isolation page and its large replies. Bare pages never load
// them; they are registered because registering them is part of the program's set-up.
inline constexpr const char* kSchemes[] = {"casement-isolation", "casement"};

inline void prepare_environment() {
  g_setenv("GTK_USE_PORTAL", "0", FALSE);
  const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
  }
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

inline void not_found(WebKitURISchemeRequest* request, gpointer) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// Opens the display, registers the schemes (`extra_scheme`, when given, is served by
// `extra_handler`) and creates the window with its view and a message handler named
// `handler_name` (with a reply when `with_reply`). The caller connects the handler's signal
// and then calls `show_and_run`.
inline Window open_window(int* argc, char*** argv, const char* handler_name, bool with_reply,
                          const char* extra_scheme = nullptr,
                          WebKitURISchemeRequestCallback extra_handler = nullptr,
                          gpointer extra_data = nullptr) {
  casement::write_startup_mark("main");
  prepare_environment();
  gtk_init(argc, argv);
  casement::write_startup_mark("display open");
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : kSchemes) {
    webkit_web_context_register_uri_scheme(context, scheme, not_found, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (extra_scheme) {
    webkit_web_context_register_uri_scheme(context, extra_scheme, extra_handler, extra_data,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, extra_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, extra_scheme);
  }

  Window w;
  w.content = webkit_user_content_manager_new();
  if (with_reply) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler_name,
                                                                           nullptr);
  } else {
    webkit_user_content_manager_register_script_message_handler(w.content, handler_name);
  }
  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w.content, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(w.view),
                                                              TRUE);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.window = GTK_WIDGET(window);
  gtk_window_set_title(window, "bare");
  gtk_window_set_default_size(window, 1280, 800);
  GdkGeometry geometry{};
  geometry.min_width = 800;
  geometry.min_height = 600;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return w;
}

inline void show_and_run(const Window& w, const char* url) {
  casement::write_startup_mark("load_uri");
  webkit_web_view_load_uri(w.view, url);
  gtk_widget_show(w.window);
  casement::write_startup_mark("window created");
  gtk_main();
}

}  // namespace bare
