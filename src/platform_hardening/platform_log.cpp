#include "platform_hardening/platform_log.hpp"

#include "casement/plugins/log.hpp"
#include "platform_hardening/letterboxing.hpp"

#include <platform/utf8.hpp>

#include <sys/resource.h>

#include <array>
#include <future>
#include <string_view>

namespace quillmoor::platform_hardening {
namespace {

// The White_Space code points of Unicode, encoded. Each starts with a byte that cannot
// continue a sequence, so a match at either end of valid text lies on a code point boundary.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\xC2\x85", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",   "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view w : kWhiteSpace)
    if (text.starts_with(w)) return w.size();
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view w : kWhiteSpace)
    if (text.ends_with(w)) return w.size();
  return 0;
}

using ProbeOutcome = std::optional<platform::CommandOutput>;

ProbeOutcome run_version_command() {
  const PlatformProbe& probe = platform_probe();
  return platform::run_command_output(std::string(probe.program), probe.args);
}

// The command start-up ran ahead for the hook; empty once the hook has taken its outcome.
std::future<ProbeOutcome>& started_probe() {
  static std::future<ProbeOutcome> started;
  return started;
}

}  // namespace

const PlatformProbe& platform_probe() {
#ifdef _WIN32
  static const PlatformProbe probe{
      "Platform: Windows", "cmd", {"/C", "ver"}, "Windows version: ", "Windows hardening applied"};
#else
  static const PlatformProbe probe{
      "Platform: Linux", "uname", {"-sr"}, "Linux version: ", "Linux hardening applied"};
#endif
  return probe;
}

std::string trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<std::string> version_line(const PlatformProbe& probe,
                                        const std::optional<platform::CommandOutput>& output) {
  if (!output) return std::nullopt;
  return std::string(probe.version_prefix) +
         trim_unicode_whitespace(platform::utf8_lossy(output->standard_output));
}

void start_version_probe() {
  std::future<ProbeOutcome>& started = started_probe();
  if (started.valid()) return;
  started = std::async(std::launch::async, [] {
    // Nothing waits for it before the hook: it yields, and so does its child, to the work that
    // makes the window while the machine has no core to spare.
    (void)::setpriority(PRIO_PROCESS, 0, 19);  // this thread only
    return run_version_command();
  });
}

void log_platform_lines() {
  using casement::log::write_log_line;
  const PlatformProbe& probe = platform_probe();
  write_log_line(kLogTarget, spdlog::level::info, probe.platform_line);
  std::future<ProbeOutcome>& started = started_probe();
  const ProbeOutcome output = started.valid() ? started.get() : run_version_command();
  if (auto line = version_line(probe, output)) {
    write_log_line(kLogTarget, spdlog::level::info, *line);
  }
  write_log_line(kLogTarget, spdlog::level::info, probe.hardened_line);
}

}  // namespace quillmoor::platform_hardening
