/*
 * Looks up newer builds of this program at configured endpoints and, on request, downloads one,
 * verifies its Ed25519 signature with libsodium and writes it over the program's file.
 * check_for_update walks the endpoints in order and turns the first usable manifest into an
 * UpdateCheck. download_verify_install repeats that check, fetches the download, rebuilds the
 * signed message from version, target and the bytes' SHA-256, and installs only when the signature
 * verifies. The "check" and "download_and_install" commands run this blocking work through
 * run_blocking inside spawned coroutines, using the endpoints and key that setup read from the
 * updater settings.
 */
#include "casement/plugins/updater.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/fs.hpp"
#include "casement/plugins/log.hpp"
#include "casement/runtime.hpp"

#include <platform/http_client.hpp>
#include <platform/own_executable.hpp>

#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

namespace casement::plugins {
namespace {

// Caps on response bodies: a manifest may be up to 1 MiB, a download up to 512 MiB.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxDownloadBytes = 512 * 1024 * 1024;

// A pointer into the app context's plug-in settings, or null when key has none.
const Json* context_settings(const AppRef& app, const std::string& key) {
  const auto& all = app_context(app).plugin_settings;
  auto it = all.find(key);
  return it == all.end() ? nullptr : &it->second;
}

// Returns -1, 0 or 1. All-digit identifiers compare as numbers by length first, so "9" is below
// "10"; an all-digit identifier sorts below any other; the rest compare as text.
int compare_identifiers(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Splits at every dot and keeps empty parts: "rc.1" gives {"rc", "1"}, "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A value that is present but not a string, such as a number or null, counts as absent.
std::optional<std::string> text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Built on first use and shared by every fetch; it sets no overall timeout, so each request passes
// its own.
platform::HttpClient& updater_http_client() {
  static auto* client = new platform::HttpClient(platform::new_http_client(
      {.timeout = std::nullopt, .connect_timeout = std::chrono::seconds(10), .max_redirects = 5}));
  return *client;
}

// status is empty when no response arrived, and error then says why; with any status, error stays
// empty.
struct Fetched {
  std::optional<long> status;
  std::string body;
  std::string error;
};

Fetched fetch(const std::string& url, std::chrono::milliseconds timeout, std::size_t limit) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_body_bytes = limit;
  auto result = platform::send_http_request_blocking(updater_http_client(), request);
  if (!result) {
    std::string text = platform::describe_http_error(result.error);
    // For a body error, such as one over max_body_bytes, the client's detail is appended.
    if (result.error.kind == platform::HttpErrorKind::Body) text += ": " + result.error.detail;
    return {std::nullopt, {}, text};
  }
  return {result.response->status, std::move(result.response->body), {}};
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

bool download_address_allowed(std::string_view download, std::string_view endpoint) {
  auto address = parse_url(download);
  if (!address) return false;
  if (address->scheme == "https") return true;
  // Plain http only from the very server that answered, when that is itself plain http on
  // this machine: the development build's test server. No shipped endpoint is.
  auto answered = parse_url(endpoint);
  return address->scheme == "http" && answered && answered->scheme == "http" &&
         is_loopback_host(answered->host) && same_origin(*address, *answered);
}

// The text the signature must cover: a fixed first line, then version, target and the lowercase
// hex SHA-256 of data, each line ending in a newline, as in
// "casement-update-v1\nversion=1.2.0\ntarget=linux-x86_64\nsha256=...\n".
std::string update_signed_message(std::string_view version, std::string_view target,
                                  std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  std::string message = "casement-update-v1\n";
  message.append("version=").append(version).append("\n");
  message.append("target=").append(target).append("\n");
  message.append("sha256=").append(hex).append("\n");
  return message;
}

// Gives no update and no error on a 204 or when nothing newer is offered. A transport failure or
// another status moves on to the next endpoint, keeping its error; a 200 with an unusable manifest
// ends the search with that error.
UpdateCheck check_for_update(const UpdaterConfig& config, const std::string& current_version,
                             std::chrono::milliseconds timeout) {
  auto current = parse_semver(current_version);
  if (!current) return {std::nullopt, "the current version " + current_version + " is not valid"};
  if (config.endpoints.empty()) return {std::nullopt, "no update endpoint is configured"};
  const std::string target = update_target();
  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    const std::string url = fill_update_endpoint(endpoint, target, current_version);
    Fetched got = fetch(url, timeout, kMaxManifestBytes);
    if (!got.status) {
      last_error = got.error;
      continue;
    }
    if (*got.status == 204) return {};
    if (*got.status != 200) {
      last_error = "the update server answered status " + std::to_string(*got.status);
      continue;
    }
    auto manifest = parse_update_manifest(got.body, target);
    if (!manifest) return {std::nullopt, manifest.error()};
    if (!download_address_allowed(manifest->url, url)) {
      return {std::nullopt, "the update manifest's download address is not an https URL"};
    }
    // parse_update_manifest already accepted this version, so the dereference below holds.
    auto offered = parse_semver(manifest->version);
    if (!semver_newer(*offered, *current)) return {};
    return {std::move(*manifest), {}};
  }
  return {std::nullopt, last_error};
}

namespace {

// Empty date or notes become JSON null so the page can tell them from empty text.
Json update_json(const UpdateManifest& m, const std::string& current_version) {
  return Json{{"version", m.version},
              {"currentVersion", current_version},
              {"date", m.date.empty() ? Json(nullptr) : Json(m.date)},
              {"body", m.notes.empty() ? Json(nullptr) : Json(m.notes)},
              {"downloadUrl", m.url}};
}

// A running AppImage is replaced as a whole through its APPIMAGE path, otherwise the executable;
// an empty path when neither is known, which install_refusal turns down.
std::filesystem::path default_install_target() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') {
    return appimage;
  }
  return platform::own_executable().value_or(std::filesystem::path());
}

void log_info(const std::string& text) {
  log::write_log_line("casement::updater", spdlog::level::info, text);
}

}  // namespace

Expected<UpdaterConfig> read_updater_config(const Json& settings) {
  UpdaterConfig config;
  // No settings give the defaults: no endpoints and an empty key, with which installing is
  // refused.
  if (settings.is_null()) return config;
  if (!settings.is_object()) return Error{"updater settings: expected an object"};
  if (auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) return Error{"updater settings: \"endpoints\" must be a list of texts"};
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string())
        return Error{"updater settings: \"endpoints\" must be a list of texts"};
      config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string()) return Error{"updater settings: \"pubkey\" must be a text"};
    config.pubkey = it->get<std::string>();
  }
  return config;
}

// For example "linux-x86_64"; the same text picks the manifest's platform entry and goes into the
// signed message.
std::string update_target() {
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + arch;
}

std::string fill_update_endpoint(std::string endpoint, std::string_view target,
                                 std::string_view current_version) {
  // Each search resumes after the inserted text, so a replacement holding the placeholder is not
  // expanded again.
  auto replace_all = [&endpoint](std::string_view what, std::string_view with) {
    for (std::size_t at = endpoint.find(what); at != std::string::npos;
         at = endpoint.find(what, at + with.size())) {
      endpoint.replace(at, what.size(), with);
    }
  };
  replace_all("{{target}}", target);
  replace_all("{{current_version}}", current_version);
  return endpoint;
}

// url and signature come from the platforms entry for target when a platforms object exists, else
// from the top level; with platforms present, a missing entry is an error rather than a fallback.
Expected<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view target) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Error{"the update manifest is not a JSON object"};
  }
  UpdateManifest m;
  auto version = text_field(json, "version");
  if (!version) return Error{"the update manifest has no \"version\" text"};
  // A leading "v" is dropped, so "v1.2.0" is stored and compared as "1.2.0".
  m.version = version->starts_with('v') ? version->substr(1) : *version;
  if (!parse_semver(m.version)) {
    return Error{"the update manifest's version " + *version + " is not a semantic version"};
  }
  m.notes = text_field(json, "notes").value_or("");
  m.date = text_field(json, "pub_date").value_or("");
  const Json* source = &json;
  if (auto platforms = json.find("platforms"); platforms != json.end()) {
    if (!platforms->is_object())
      return Error{"the update manifest's \"platforms\" is not an object"};
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object()) {
      return Error{"the update manifest has no download for " + std::string(target)};
    }
    source = &*entry;
  }
  auto url = text_field(*source, "url");
  auto signature = text_field(*source, "signature");
  if (!url) return Error{"the update manifest has no download \"url\""};
  if (!signature) return Error{"the update manifest has no \"signature\""};
  // Both http and https pass here; check_for_update narrows plain http with
  // download_address_allowed.
  auto parsed = parse_url(*url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
    return Error{"the update manifest's download address is not an http or https URL"};
  }
  m.url = *url;
  m.signature = *signature;
  return m;
}

// True only when a is strictly newer, so equal versions give false; 1.0.0 is newer than
// 1.0.0-rc.1.
bool semver_newer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // Reached with equal major, minor and patch; if either lacks a pre-release, a is newer only when
  // it is the release and b is not.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() && !b.pre.empty();
  auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    int c = compare_identifiers(pa[i], pb[i]);
    if (c != 0) return c > 0;
  }
  // All shared identifiers equal: the longer list is newer, so "rc.1.1" beats "rc.1".
  return pa.size() > pb.size();
}

// Key and signature are standard base64, with spaces and newlines skipped, and each must decode to
// exactly libsodium's length before the detached signature over message is checked.
bool update_signature_valid(std::string_view message, std::string_view signature_b64,
                            std::string_view pubkey_b64) {
  // libsodium must be initialised before other calls; repeating the call is allowed.
  if (sodium_init() < 0) return false;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  std::size_t key_len = 0, signature_len = 0;
  if (sodium_base642bin(key, sizeof key, pubkey_b64.data(), pubkey_b64.size(), " \n", &key_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      key_len != sizeof key) {
    return false;
  }
  if (sodium_base642bin(signature, sizeof signature, signature_b64.data(), signature_b64.size(),
                        " \n", &signature_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      signature_len != sizeof signature) {
    return false;
  }
  return crypto_sign_verify_detached(signature,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key) == 0;
}

// Returns a reason to refuse, or nothing: the target must be known, must not lie under a system
// folder such as /usr/, and its folder must be writable by this process.
std::optional<std::string> install_refusal(const std::filesystem::path& target) {
  if (target.empty()) return "the program's own file is not known";
  const std::string text = target.string();
  for (const char* managed : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/"}) {
    if (text.starts_with(managed)) {
      return "this installation is managed by the system's package manager; update it there";
    }
  }
  if (::access(target.parent_path().c_str(), W_OK) != 0) {
    return "the folder " + target.parent_path().string() + " cannot be written";
  }
  return std::nullopt;
}

Expected<void> replace_executable(const std::filesystem::path& target, std::string_view data) {
  if (auto written = write_file_atomically(target, data, 0755); !written) {
    return Error{"cannot replace " + target.string() + ": " + written.error()};
  }
  return {};
}

namespace {

// settings come from the constructor and config from setup; commands only read the state through a
// const pointer.
struct UpdaterState {
  UpdaterSettings settings;
  UpdaterConfig config;
};

// The check runs through run_blocking on copies of config and version, so nothing in state is
// touched while the coroutine waits.
asio::awaitable<void> run_check(std::shared_ptr<CommandCall> call,
                                std::shared_ptr<const UpdaterState> state) {
  const std::string version = app_context(call->page.app).version;
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  asio::awaitable<UpdateCheck> job =
      run_blocking([config = state->config, version, timeout = state->settings.check_timeout] {
        return check_for_update(config, version, timeout);
      });
  UpdateCheck checked = co_await std::move(job);
  // One of three answers: the error, JSON null for no update, or the update's description.
  if (!checked.error.empty()) {
    call->answer.send(reply_error("update check failed: " + checked.error));
  } else if (!checked.update) {
    call->answer.send(reply_json(Json(nullptr)));
  } else {
    call->answer.send(reply_json(update_json(*checked.update, version)));
  }
}

struct InstallOutcome {
  std::string error;  // empty: installed, or nothing to install
  bool installed = false;
};

// Checks again rather than reusing an earlier "check" answer, so what is installed is what the
// endpoints offer now; nothing newer gives an empty error and installed false.
InstallOutcome download_verify_install(const UpdaterConfig& config, const UpdaterSettings& settings,
                                       const std::string& version,
                                       const std::filesystem::path& target) {
  UpdateCheck checked = check_for_update(config, version, settings.check_timeout);
  if (!checked.error.empty()) return {"update check failed: " + checked.error};
  if (!checked.update) return {};
  // The download has its own timeout and the larger byte cap.
  Fetched got = fetch(checked.update->url, settings.download_timeout, kMaxDownloadBytes);
  if (!got.status) return {"the update could not be downloaded: " + got.error};
  if (*got.status != 200) {
    return {"the update could not be downloaded: the server answered status " +
            std::to_string(*got.status)};
  }
  // The signature covers the version that was found newer and the target with the bytes, so
  // neither an older build nor one for another machine passes for this update.
  const std::string signed_message =
      update_signed_message(checked.update->version, update_target(), got.body);
  if (!update_signature_valid(signed_message, checked.update->signature, config.pubkey)) {
    return {"the update's signature does not verify; nothing was installed"};
  }
  // Reached only once the signature verified over exactly these bytes.
  if (auto replaced = replace_executable(target, got.body); !replaced) {
    return {"the update could not be installed: " + replaced.error()};
  }
  return {{}, true};
}

// The target is worked out the same way the command handler did before its refusal check.
asio::awaitable<void> run_install(std::shared_ptr<CommandCall> call,
                                  std::shared_ptr<const UpdaterState> state) {
  const std::string version = app_context(call->page.app).version;
  const std::filesystem::path target =
      state->settings.install_target.value_or(default_install_target());
  asio::awaitable<InstallOutcome> job =
      run_blocking([config = state->config, settings = state->settings, version, target] {
        return download_verify_install(config, settings, version, target);
      });
  InstallOutcome outcome = co_await std::move(job);
  if (!outcome.error.empty()) {
    call->answer.send(reply_error(outcome.error));
    co_return;
  }
  // Nothing newer also ends in a null answer, but only an actual install is logged.
  if (outcome.installed) log_info("update installed over " + target.string());
  call->answer.send(reply_json(Json(nullptr)));
}

// The call moves into a shared pointer so the coroutine can answer after the command handler
// returned; the task handle is released so nothing waits on it.
void spawn_on_call(CommandCall& call, std::shared_ptr<const UpdaterState> state,
                   asio::awaitable<void> (*body)(std::shared_ptr<CommandCall>,
                                                 std::shared_ptr<const UpdaterState>)) {
  auto held = std::make_shared<CommandCall>(std::move(call));
  release_task_handle(spawn_task([held, state, body] { return body(held, state); }));
}

}  // namespace

Plugin updater_plugin(UpdaterSettings settings) {
  auto state = std::make_shared<UpdaterState>();
  state->settings = std::move(settings);
  Plugin plugin;
  plugin.name = "updater";
  plugin.settings = Json::object();
  // An invalid updater section makes setup fail, so commands never see a half-read config.
  plugin.setup = [state](const AppRef& app) -> Expected<PluginSetupResult> {
    const Json* settings = context_settings(app, "updater");
    auto read = read_updater_config(settings ? *settings : Json());
    if (!read) return Error{read.error()};
    state->config = std::move(*read);
    return PluginSetupResult{};
  };
  // True for each command answered here, false to leave others unhandled.
  plugin.command = [state](std::string_view command, CommandCall& call) {
    if (command == "check") {
      spawn_on_call(call, state, run_check);
      return true;
    }
    if (command == "download_and_install") {
      // Downloaded code is never run unchecked: without a key nothing can be verified.
      if (state->config.pubkey.empty()) {
        call.answer.send(reply_error(
            "updates cannot be verified: no update signing key is configured, so nothing is "
            "installed"));
        return true;
      }
      // Checked before any download starts, so a refused installation costs no network traffic.
      const auto target = state->settings.install_target.value_or(default_install_target());
      if (auto refusal = install_refusal(target)) {
        call.answer.send(reply_error("the update cannot be installed: " + *refusal));
        return true;
      }
      spawn_on_call(call, state, run_install);
      return true;
    }
    // These step-by-step commands get an error pointing at download_and_install.
    if (command == "download" || command == "install") {
      call.answer.send(reply_error("plugin:updater|" + std::string(command) +
                                   " is not available: use download_and_install"));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
