/*
 * Serves the process plug-in's "exit" and "restart" commands. exit checks that "code" fits an int,
 * answers the page, then ends the app with that code. restart finds the program's own file and
 * starts a copy with the same launch arguments through start_replacement. That copy gets an
 * environment marker holding this process's id. restart then answers the page and ends the app
 * with code 0.
 */
#include "casement/plugins/process.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/single_instance.hpp"

#include <platform/own_executable.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

extern char** environ;

namespace casement::plugins {

// Copies the environment without any earlier marker and appends one set to this process's id. The
// strings stay in env_text and args_copy, so the char pointers are valid during posix_spawn. When
// args is empty, argv holds only the executable path.
Expected<void> start_replacement(const std::string& executable,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> env_text;
  const std::string marker = std::string(kRestartOfVariable) + "=";
  // environ may be null, which the loop treats as an empty environment.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(marker + std::to_string(::getpid()));
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  if (args_copy.empty()) args_copy.push_back(executable);
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its own session: the new process must outlive this one and not share its terminal signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn takes the path as given, without a PATH search, and returns its error code instead
  // of setting errno. The child is not waited for.
  int rc = posix_spawn(&pid, executable.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"cannot start " + executable + ": " + std::strerror(rc)};
  return {};
}

namespace {

// Example: a code of 3 exits with 3, 2147483648 is "integer out of range", and 1.5 is "expected an
// integer".
void exit_command(CommandCall& call) {
  const Json* body = std::get_if<Json>(&call.body);
  const Json* code = nullptr;
  if (body != nullptr && body->is_object()) {
    auto it = body->find("code");
    if (it != body->end()) code = &*it;
  }
  std::string reason;
  if (code == nullptr || code->is_null()) {
    reason = "missing required key code";
  } else if (!code->is_number_integer()) {
    reason = "expected an integer";
  } else if (code->is_number_unsigned()
                 ? code->get<std::uint64_t>() > std::numeric_limits<int>::max()
                 : (code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
                    code->get<std::int64_t>() > std::numeric_limits<int>::max())) {
    reason = "integer out of range";
  }
  if (!reason.empty()) {
    call.answer.send(reply_error("invalid args `code` for command `exit`: " + reason));
    return;
  }
  // The range check above keeps this cast lossless, including for unsigned values within int
  // range.
  int value = static_cast<int>(code->get<std::int64_t>());
  // The reply is sent before exit_app so the page receives an answer.
  call.answer.send(reply_json(Json(nullptr)));
  exit_app(call.page.app, value);
}

void restart_command(CommandCall& call) {
  const auto& executable = platform::own_executable();
  if (!executable) {
    call.answer.send(reply_error("failed to restart: the program's own file is not known"));
    return;
  }
  // The args from own_launch become the new process's argv.
  InstanceHandover launch = own_launch();
  // On failure the app keeps running and the page gets the error.
  if (auto started = start_replacement(executable->string(), launch.args); !started) {
    call.answer.send(reply_error("failed to restart: " + started.error()));
    return;
  }
  call.answer.send(reply_json(Json(nullptr)));
  exit_app(call.page.app, 0);
}

}  // namespace

// ProcessSettings is ignored, and the reported settings are an empty object.
Plugin process_plugin(ProcessSettings) {
  Plugin plugin;
  plugin.name = "process";
  plugin.settings = Json::object();
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  plugin.command = [](std::string_view command, CommandCall& call) {
    if (command == "exit") {
      exit_command(call);
      return true;
    }
    if (command == "restart") {
      restart_command(call);
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
