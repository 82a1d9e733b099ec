/*
 * Sets up process-wide logging on spdlog and serves the log plug-in's "log" command. Named targets
 * are created on demand in a registry that is never destroyed. Every target writes to one shared
 * distributing sink, whose outputs (standard output, a size-capped log file, or both) are swapped
 * in by install_logging. Each output formats records through LineFormatter as UTC lines of the
 * form "[date][time][target][LEVEL] message". GLib messages can be sent into the same targets by a
 * writer that is installed once and then switched on or off by an atomic flag. Pages log through a
 * target that names their window and origin, with control characters escaped.
 */
#include "casement/plugins/log.hpp"

#include "casement/ipc.hpp"
#include "casement/user_folders.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace casement::log {
namespace {

// Wraps the same bytes without copying, so the result is only valid while the log message it came
// from lives.
std::string_view view(spdlog::string_view_t text) {
  return {text.data(), text.size()};
}

// The mutex guards loggers and level. The outputs pointer is never replaced, only its sink list,
// which dist_sink_mt locks on its own.
struct Registry {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // The one set of outputs every target writes to; empty until the plug-in is set up.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Given to each newly created target. install_logging changes it and every existing target under
  // the same lock.
  spdlog::level::level_enum level = spdlog::level::info;
};

// Never destroyed, so that code running during process exit can still log.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Ignores spdlog's pattern flags and delegates to format_log_line, so native, GLib and page lines
// look alike. It adds the trailing newline that FreshStartFileSink expects as the last byte.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line =
        format_log_line(msg.time, view(msg.logger_name), msg.level, view(msg.payload));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  // Holds no state, so a clone is simply a new instance.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // The index text[limit] is valid only because text is longer than limit. Example: bytes 61 C3 A9
  // with limit 2 gives text[2] = A9, a continuation byte, so end steps back to 1 and the result is
  // the single byte 61.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A log file that is emptied and started afresh whenever the next line would make it reach
// its maximum size; no older file is kept (spdlog's rotating sink keeps them).
class FreshStartFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of fd. size is the file's length at open time. max_size is at least 2, which
  // open_log_file checks before constructing.
  FreshStartFileSink(int fd, std::uint64_t size, std::uint64_t max_size)
      : fd_(fd), size_(size), max_size_(max_size) {}
  ~FreshStartFileSink() override { ::close(fd_); }

 protected:
  // base_sink calls this with its mutex held, so the updates to size_ and the writes are
  // serialised.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view line(formatted.data(), formatted.size());
    std::string cut;
    // Example: max_size 10 and a 15-byte line. The newline is dropped, at most 8 bytes are kept,
    // and the newline is added back, giving 9 bytes. max_size - 2 cannot underflow, and the line
    // stays below max_size.
    if (line.size() >= max_size_) {
      // A single line longer than the whole file: keep what fits, still one line.
      cut = std::string(utf8_prefix(line.substr(0, line.size() - 1), max_size_ - 2));
      cut.push_back('\n');
      line = cut;
    }
    // Using >= keeps the file strictly below max_size. If ftruncate fails, size_ is kept and the
    // line is appended anyway. O_APPEND makes writes after a truncation start at offset 0.
    if (size_ + line.size() >= max_size_) {
      if (::ftruncate(fd_, 0) == 0) size_ = 0;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    // Loops over partial writes, retrying on EINTR. size_ counts only the bytes actually written.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full or failing disk costs the line, never the program
      p += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }
  void flush_() override {}  // every line goes straight to the file

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t max_size_;
};

// Exactly one of the two is set: a sink on success, otherwise an error text.
struct FileOpen {
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string error;
};

// A max_size below 2 is refused because sink_it_ subtracts 2 from it when cutting an oversized
// line.
FileOpen open_log_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                       std::uint64_t max_size) {
  if (max_size < 2) return {nullptr, "maximum file size too small"};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {nullptr, "cannot create " + folder.string() + ": " + ec.message()};
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link. Mode 0600 applies
  // only when the file is created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {nullptr, "cannot open " + path.string() + ": " + std::strerror(errno)};
  struct stat st {};
  std::uint64_t size = 0;
  // If fstat fails, the size is taken as 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<std::uint64_t>(st.st_size);
  // A file already at or above the cap is emptied at open. If that fails, the first line written
  // retries the truncation.
  if (size >= max_size && ::ftruncate(fd, 0) == 0) size = 0;
  return {std::make_shared<FreshStartFileSink>(fd, size, max_size), {}};
}

// Checked from most to least severe, since flags may carry extra bits. GLib's ERROR maps to
// critical and CRITICAL maps to err. DEBUG and anything unmatched map to debug.
spdlog::level::level_enum from_glib(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return spdlog::level::critical;
  if (flags & G_LOG_LEVEL_CRITICAL) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

// Read on every GLib message; when false, messages go to GLib's default writer.
std::atomic<bool> glib_routed{false};

// Fields may come in any order. A negative length means a NUL-terminated value. An empty
// GLIB_DOMAIN keeps the "glib" target, and a record without MESSAGE is logged as an empty line.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count,
                             gpointer user_data) {
  if (!glib_routed.load()) return g_log_writer_default(flags, fields, count, user_data);
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    const char* text = static_cast<const char*>(field.value);
    std::string_view value = field.length < 0
                                 ? std::string_view(text)
                                 : std::string_view(text, static_cast<std::size_t>(field.length));
    if (std::strcmp(field.key, "GLIB_DOMAIN") == 0 && !value.empty()) domain = value;
    if (std::strcmp(field.key, "MESSAGE") == 0) message = value;
  }
  write_log_line(domain, from_glib(flags), message);
  return G_LOG_WRITER_HANDLED;
}

// The writer is installed at most once, on the first call with true; later calls only change the
// flag.
void route_glib(bool on) {
  static std::once_flag installed;
  glib_routed.store(on);
  // GLib allows one writer per process; it falls back to the default one when switched off.
  if (on) std::call_once(installed, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

}  // namespace

// Any value outside the six named levels, spdlog's off among them, prints as "OFF".
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

// Precision is whole seconds, since to_time_t drops the sub-second part. The fields come from
// gmtime_r, so the time is UTC whatever the local zone. No newline is added here.
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            spdlog::level::level_enum level, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line(stamp);
  line.append(target);
  line.append("][");
  line.append(level_name(level));
  line.append("] ");
  line.append(message);
  return line;
}

// The path is <state folder>/<identifier>/logs; when xdg_base_folder gives no folder, it falls
// back to /tmp/<identifier>/logs.
std::filesystem::path log_folder(std::string_view identifier) {
  return xdg_base_folder("XDG_STATE_HOME", ".local/state").value_or("/tmp") /
         std::string(identifier) / "logs";
}

// Creates a target on first use and keeps it for the life of the process; later calls return the
// same pointer. Because every target holds the shared outputs sink, install_logging reaches
// targets made before it.
std::shared_ptr<spdlog::logger> target(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.outputs);
  logger->set_level(reg.level);
  reg.loggers.emplace(std::string(name), logger);
  return logger;
}

// Each call looks up the target by name, creating it if needed, so every distinct name adds a
// logger that is kept for good.
void write_log_line(std::string_view target_name, spdlog::level::level_enum level,
                    std::string_view message) {
  auto logger = target(target_name);
  if (!logger->should_log(level)) return;
  logger->log(level, spdlog::string_view_t(message.data(), message.size()));
}

// Builds the new outputs first, then sets the level, then publishes the outputs. A failed file
// leaves only standard output, or no output at all if standard output is off. Calling it again
// replaces the earlier outputs.
InstallReport install_logging(const plugins::LogSettings& settings, std::string_view product_name,
                              std::string_view identifier) {
  InstallReport report;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (settings.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (settings.to_log_file) {
    // Defaults to log_folder(identifier) and "<product_name>.log".
    std::filesystem::path folder = settings.folder.value_or(log_folder(identifier));
    std::string file_name = settings.file_name.value_or(std::string(product_name) + ".log");
    std::filesystem::path path = folder / file_name;
    FileOpen file = open_log_file(folder, path, settings.max_file_size);
    if (file.sink) {
      sinks.push_back(std::move(file.sink));
      report.file = path;
    } else {
      report.file_error = std::move(file.error);
    }
  }
  // The formatter is set before the sinks are published, so no line is ever written with spdlog's
  // default pattern.
  for (auto& sink : sinks) sink->set_formatter(std::make_unique<LineFormatter>());

  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    // Updated under the lock so target() cannot create a logger with the old level after this loop
    // has run.
    reg.level = settings.max_level;
    for (auto& [name, logger] : reg.loggers) logger->set_level(settings.max_level);
  }
  // Replaces all outputs at once. A replaced file sink closes its descriptor when its last
  // reference is released.
  reg.outputs->set_sinks(std::move(sinks));
  route_glib(settings.route_glib);

  // Logged after the new outputs are in place, so the warning reaches whatever outputs are now
  // set.
  if (report.file_error) {
    write_log_line("casement::log", spdlog::level::warn,
                   "log file unavailable, logging to standard output only: " + *report.file_error);
  }
  return report;
}

// Targets and level are kept; lines written afterwards go nowhere until the next install_logging.
void uninstall_logging() {
  registry().outputs->set_sinks({});
}

// The file sink's flush does nothing, since it writes each line directly, so this matters mainly
// for standard output.
void flush_log_outputs() {
  registry().outputs->flush();
}

}  // namespace casement::log

namespace casement::plugins {
namespace {

// The "rotation" and "timezone" values are fixed texts matching FreshStartFileSink and
// format_log_line. fileName and folder appear only when they are set.
Json settings_json(const LogSettings& s) {
  Json j = {{"maxLevel", std::string(log::level_name(s.max_level))},
            {"stdout", s.to_stdout},
            {"logFile", s.to_log_file},
            {"maxFileSize", s.max_file_size},
            {"rotation", "keep-one"},
            {"timezone", "utc"},
            {"routeGlib", s.route_glib}};
  if (s.file_name) j["fileName"] = *s.file_name;
  if (s.folder) j["folder"] = s.folder->string();
  return j;
}

std::string invalid_arg(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `log`: " + std::string(reason);
}

// "webview:<window label>@<page origin>": names the page without its path or query, which may
// carry what does not belong in a log.
std::string page_target(const CallingPage& page) {
  // Example: label "main" and a URL that parse_url rejects give "webview:main"; an empty label and
  // an unparseable URL give just "webview".
  std::string target = "webview";
  if (!page.window_label.empty()) target += ":" + page.window_label;
  if (auto url = parse_url(page.url)) target += "@" + url->origin();
  return target;
}

// Line ends and other control characters are written as escapes, so a page cannot forge
// log lines of its own.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// "plugin:log|log": {"level": 1..5 (trace..error), "message": text}; logged with a target
// naming the calling page, through the level filter (trace and debug are dropped).
void page_log(CommandCall& call) {
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr || !body->is_object()) {
    call.answer.send(reply_error(invalid_arg("level", "expected a JSON object of arguments")));
    return;
  }
  auto level_it = body->find("level");
  if (level_it == body->end() || !level_it->is_number_integer()) {
    call.answer.send(reply_error(invalid_arg("level", "expected an integer from 1 to 5")));
    return;
  }
  auto number = level_it->get<std::int64_t>();
  if (number < 1 || number > 5) {
    call.answer.send(reply_error(invalid_arg("level", "expected an integer from 1 to 5")));
    return;
  }
  auto message_it = body->find("message");
  if (message_it == body->end() || !message_it->is_string()) {
    call.answer.send(reply_error(invalid_arg("message", "expected a string")));
    return;
  }
  // Indexed by number - 1, so 1 gives trace, 3 gives info and 5 gives err; critical cannot be
  // reached from a page.
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  log::write_log_line(page_target(call.page), levels[number - 1],
                      escape_controls(message_it->get_ref<const std::string&>()));
  call.answer.send(reply_json(Json(nullptr)));
}

}  // namespace

// settings is copied into the setup lambda. Setup ignores the install report, so a log file that
// cannot be opened only produces the warning line.
Plugin log_plugin(LogSettings settings) {
  Plugin plugin;
  plugin.name = "log";
  plugin.settings = settings_json(settings);
  plugin.setup = [settings](const AppRef& app) -> Expected<PluginSetupResult> {
    const AppContext& context = app_context(app);
    (void)log::install_logging(settings, context.product_name, context.identifier);
    return PluginSetupResult{};
  };
  // Returns false for anything other than "log" so that other handlers can take the command.
  plugin.command = [](std::string_view command, CommandCall& call) {
    if (command != "log") return false;
    page_log(call);
    return true;
  };
  return plugin;
}

}  // namespace casement::plugins
