/*
 * Lets pages open http, https, mailto and tel addresses in the desktop's default handler and
 * refuses every other scheme. The "open" command and the backend's new-window requests both pass
 * the address through check_outside_address. open_outside then runs the launcher on the blocking
 * pool and reports back through a callback. The launcher is GIO's default handler unless the
 * settings supply one, and the shell's process commands are only answered with an error.
 */
#include "casement/plugins/shell.hpp"

#include "casement/backend.hpp"
#include "casement/boundary.hpp"
#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"
#include "casement/runtime.hpp"

#include <gio/gio.h>
#include <asio/post.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace casement::plugins {
namespace {

using Launcher = std::function<Expected<void>(const std::string&)>;

// One refusal text for an address that fails to parse and for one with another scheme, so both
// read the same to the page.
constexpr std::string_view kRefused =
    "only http, https, mailto and tel addresses can be opened outside the program";

// Hands the address to GIO's default handler for its scheme; on failure GIO's own message is kept
// when it set one, and the error is freed before returning.
Expected<void> launch_default_handler(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "no handler could be started";
  g_clear_error(&error);
  return Error{"Failed to open the address: " + message};
}

// Opens on the blocking pool (finding and starting the handler may wait on the disk or the
// bus) and answers from there.
void open_outside(const Launcher& launcher, std::string address,
                  std::function<void(Expected<void>)> done) {
  // The launcher and address are copied into the task, so neither needs to outlive this call; done
  // runs on the pool thread, not the caller's.
  asio::post(blocking_pool(), [launcher, address = std::move(address), done = std::move(done)] {
    guard_boundary("the shell plug-in's opener", [&] { done(launcher(address)); });
  });
}

// A missing path, a non-null "with" field or a refused address is each answered at once, and
// nothing is launched.
void serve_open(const Launcher& launcher, CommandCall& call) {
  auto path = read_command_arg<std::string>(call, "open", "path");
  if (!path) {
    call.answer.send(reply_error(path.error()));
    return;
  }
  // Only an object body can carry "with"; any other body form skips this check.
  if (const Json* body = std::get_if<Json>(&call.body); body != nullptr && body->is_object()) {
    if (auto with = body->find("with"); with != body->end() && !with->is_null()) {
      call.answer.send(
          reply_error("Refused to open the address: the page cannot choose the program that "
                      "opens it"));
      return;
    }
  }
  if (auto allowed = check_outside_address(*path); !allowed) {
    call.answer.send(reply_error("Refused to open the address: " + allowed.error()));
    return;
  }
  // The answer moves into a shared pointer because the completion runs later on a pool thread;
  // success replies JSON null.
  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  open_outside(launcher, std::move(*path), [answer](Expected<void> opened) {
    answer->send(opened ? reply_json(Json(nullptr)) : reply_error(opened.error()));
  });
}

}  // namespace

Expected<void> check_outside_address(std::string_view address) {
  if (address.size() > kMaxAddressLength) return Error{"the address is too long"};
  // Any byte at or below 0x20 counts, so a plain space is refused as well as newlines and DEL.
  if (std::any_of(address.begin(), address.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return Error{"the address holds blanks or control characters"};
  }
  const std::string text(address);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return Error{std::string(kRefused)};
  }
  const std::string scheme = g_uri_get_scheme(uri);  // always lower case
  const char* host_text = g_uri_get_host(uri);
  const std::string host = host_text != nullptr ? host_text : "";
  const std::string path = g_uri_get_path(uri);
  // Scheme, host and path were copied into strings first because unref may free the GUri they
  // point into.
  g_uri_unref(uri);
  if (scheme == "http" || scheme == "https") {
    if (host.empty()) return Error{"the address names no host"};
    return {};
  }
  if (scheme == "mailto" || scheme == "tel") {
    if (path.empty()) return Error{"the address is empty"};
    return {};
  }
  return Error{std::string(kRefused)};
}

Plugin shell_plugin(ShellSettings settings) {
  Launcher launcher = settings.launcher ? std::move(settings.launcher) : launch_default_handler;
  Plugin plugin;
  plugin.name = "shell";
  plugin.settings = Json::object();
  plugin.setup = [launcher](const AppRef& app) -> Expected<PluginSetupResult> {
    // Links that ask for a new window (target "_blank") open outside when their address may;
    // the page's own script sends such clicks through "open", this catches the rest.
    app_backend(app).on_new_window_request(
        [launcher](const std::string& label, const std::string& address) {
          // No page waits on this path, so a refusal is only logged with the window label and
          // launch failures are logged as warnings.
          if (auto allowed = check_outside_address(address); !allowed) {
            log::write_log_line("casement::shell", spdlog::level::info,
                                "a page in window " + label + " asked for a new window: refused");
            return;
          }
          open_outside(launcher, address, [](Expected<void> opened) {
            if (!opened)
              log::write_log_line("casement::shell", spdlog::level::warn, opened.error());
          });
        });
    return PluginSetupResult{};
  };
  plugin.command = [launcher](std::string_view command, CommandCall& call) {
    if (command == "open") {
      serve_open(launcher, call);
      return true;
    }
    // These names get an error answer instead of false, so the page learns why rather than finding
    // no plug-in for the call.
    static constexpr std::string_view kUnbuilt[] = {"execute", "kill", "spawn", "stdin_write"};
    if (std::find(std::begin(kUnbuilt), std::end(kUnbuilt), command) == std::end(kUnbuilt)) {
      return false;
    }
    call.answer.send(reply_error("plugin:shell|" + std::string(command) + " is not available"));
    return true;
  };
  return plugin;
}

}  // namespace casement::plugins
