#include "casement/plugins/dialog.hpp"

#include "casement/runtime.hpp"

#include <glib.h>
#include <platform/utf8.hpp>

#include <memory>
#include <utility>

namespace casement::plugins {

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.settings = Json::object();
  plugin.command = [](std::string_view, CommandCall&) { return false; };
  return plugin;
}

std::optional<std::string> chosen_path_text(std::string_view chosen) {
  std::string text(chosen);
  bool is_url = text.find("://") != std::string::npos && text.front() != '/';
  if (!is_url) return platform::utf8_lossy(text);
  gchar* local = g_filename_from_uri(text.c_str(), nullptr, nullptr);
  if (!local) return std::nullopt;
  std::string path(local);
  g_free(local);
  return platform::utf8_lossy(path);
}

asio::awaitable<std::optional<std::string>> ask_user_for_file(AppRef app,
                                                              FileDialogOptions options) {
  using Answer = std::optional<std::string>;
  Answer chosen = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, Answer)>(
      [](auto handler, AppRef app, FileDialogOptions options) {
        // One answer, delivered on the waiting task's own executor.
        using Done =
            detail::Completion<std::decay_t<decltype(handler)>, std::exception_ptr, Answer>;
        auto done = std::make_shared<Done>(std::move(handler));
        auto posted = post_to_event_loop(app, [app, done, options = std::move(options)]() mutable {
          app_backend(app).open_file_dialog(std::move(options), [done](Answer path) {
            done->post_complete(nullptr, std::move(path));
          });
        });
        if (!posted) done->post_complete(nullptr, std::nullopt);
      },
      asio::use_awaitable, std::move(app), std::move(options));
  if (!chosen) co_return std::nullopt;
  co_return chosen_path_text(*chosen);
}

}  // namespace casement::plugins
