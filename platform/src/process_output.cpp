#include "platform/process_output.hpp"

#include <gio/gio.h>

#include <memory>

namespace platform {
namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

std::string bytes_text(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

void set_error(std::string* out, GError* error) {
  if (out) *out = error ? error->message : "unknown error";
  if (error) g_error_free(error);
}

}  // namespace

std::optional<CommandOutput> run_command_output(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::string* error) {
  std::vector<const gchar*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.c_str());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GError* failure = nullptr;
  std::unique_ptr<GSubprocess, Unref> process(g_subprocess_newv(
      argv.data(),
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &failure));
  if (!process) {
    set_error(error, failure);
    return std::nullopt;
  }
  // Binary-safe: both pipes are read to their end together, so neither can fill up.
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  if (!g_subprocess_communicate(process.get(), nullptr, nullptr, &out, &err, &failure)) {
    // The pipes broke: the program ran, but what it wrote is lost. Wait for it regardless.
    g_clear_error(&failure);
    g_subprocess_wait(process.get(), nullptr, nullptr);
  }
  CommandOutput result;
  result.standard_output = bytes_text(out);
  result.standard_error = bytes_text(err);
  if (g_subprocess_get_if_exited(process.get())) {
    result.exit_code = g_subprocess_get_exit_status(process.get());
  }
  return result;
}

}  // namespace platform
