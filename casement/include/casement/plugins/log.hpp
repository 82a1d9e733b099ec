// The logging plug-in and the shell's log targets.
//
// Every target is an spdlog logger named after the target ("quillmoor_desktop",
// "quillmoor_desktop::platform_hardening") and all of them write through one shared set of
// outputs. Until the plug-in is set up that set is empty, so nothing logged earlier (for
// example by a second launch that hands over and exits) reaches any output.
#pragma once

#include "casement/app.hpp"

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace casement::plugins {

struct LogSettings {
  // Records below this level are dropped, from the program and from GLib alike.
  spdlog::level::level_enum max_level = spdlog::level::info;
  bool to_stdout = true;
  bool to_log_file = true;
  // Defaults: "<product name>.log" in log_folder(<identifier>).
  std::optional<std::string> file_name{};
  std::optional<std::filesystem::path> folder{};
  // The file is emptied and started afresh before it would reach this size.
  std::uint64_t max_file_size = 40'000;
  // Also route GLib's log records (target: the GLib log domain) through the same filter.
  bool route_glib = true;
};

// The plug-in "log". Its setup never fails: a log folder that cannot be created or written
// costs the file only. It serves "plugin:log|log" for the page.
Plugin log_plugin(LogSettings settings = {});

}  // namespace casement::plugins

namespace casement::log {

// The logger for `name`, created on first use; all targets share the same outputs.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Writes `message` as it stands (no formatting) when `level` is enabled.
void write_log_line(std::string_view target, spdlog::level::level_enum level,
                    std::string_view message);

// ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/logs
std::filesystem::path log_folder(std::string_view identifier);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without the line end.
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            spdlog::level::level_enum level, std::string_view message);

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL".
std::string_view level_name(spdlog::level::level_enum level);

struct InstallReport {
  std::optional<std::filesystem::path> file;  // the log file in use, if any
  std::optional<std::string> file_error;      // why there is none, when one was asked for
};

// What the plug-in's setup does: (re)places the shared outputs and sets the level.
InstallReport install_logging(const plugins::LogSettings& settings, std::string_view product_name,
                              std::string_view identifier);

// Removes every output again (targets stay, printing nothing).
void uninstall_logging();

// Hands every line written so far to its output (before the process ends).
void flush_log_outputs();

}  // namespace casement::log
