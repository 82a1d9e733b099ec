// The updater plug-in "updater". Its endpoints and public key come from the AppContext's
// plug-in settings "updater" ({"endpoints": [text...], "pubkey": text}); "{{target}}" in an
// endpoint becomes the platform and architecture ("linux-x86_64"), "{{current_version}}" the
// package version.
//
// An endpoint answers 204 when there is no update, or 200 with a manifest:
//   {"version": "1.2.0", "notes": text, "pub_date": text,
//    "url": "https://...", "signature": Base64 of an Ed25519 signature}
// where "url" and "signature" may instead stand in "platforms": {"<target>": {...}}. The
// signature is of update_signed_message: the version (without a leading "v"), the target and
// the download's SHA-256. The download address must be https; plain http is taken only from
// the answering endpoint's own origin when that is plain http on this machine (a test server).
// "check" answers null or {"version", "currentVersion", "date", "body", "downloadUrl"}, null
// unless the version is newer than the running one; "download_and_install" downloads such an
// update, verifies its signature with the configured key and only then replaces the program's
// executable (atomically). With no key configured nothing is ever installed; an executable
// the system's package manager owns is never replaced.
#pragma once

#include "casement/app.hpp"
#include "casement/context.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

struct UpdaterSettings {
  // The file an update replaces; none: $APPIMAGE when set, else this executable.
  std::optional<std::filesystem::path> install_target{};
  // Each request of a check, and each download, ends by then.
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(10);
};
struct UpdaterConfig {
  std::vector<std::string> endpoints{};
  std::string pubkey{};  // Base64 of the 32-byte Ed25519 public key; empty: none
};
Plugin updater_plugin(UpdaterSettings settings = {});
Expected<UpdaterConfig> read_updater_config(const Json& settings);

// "linux-x86_64" and the like.
std::string update_target();
std::string fill_update_endpoint(std::string endpoint, std::string_view target,
                                 std::string_view current_version);

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};
// Reads a manifest's text for `target`; an error text saying what is wrong with it.
Expected<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view target);

// Semantic-version precedence: true when `candidate` is newer than `current`.
bool semver_newer(const SemVer& candidate, const SemVer& current);

// What an update's signature signs, in UTF-8, each line ended by "\n":
//   casement-update-v1
//   version=<version>
//   target=<target>
//   sha256=<SHA-256 of the download, 64 lower-case hex digits>
std::string update_signed_message(std::string_view version, std::string_view target,
                                  std::string_view data);
// Whether `signature_b64` is a valid Ed25519 signature of `message` under `pubkey_b64`.
bool update_signature_valid(std::string_view message, std::string_view signature_b64,
                            std::string_view pubkey_b64);
// Whether an update may be downloaded from `download`, offered by the endpoint URL `endpoint`.
bool download_address_allowed(std::string_view download, std::string_view endpoint);

struct UpdateCheck {
  std::optional<UpdateManifest> update;  // none: no newer version
  std::string error;                     // set when the check failed
};
// Asks the endpoints in order; the first that answers decides.
UpdateCheck check_for_update(const UpdaterConfig& config, const std::string& current_version,
                             std::chrono::milliseconds timeout);

// Why an update may not replace `target`; none when it may.
std::optional<std::string> install_refusal(const std::filesystem::path& target);

// Replaces `target` with `data`: a temporary file beside it, flushed, made executable,
// renamed over it.
Expected<void> replace_executable(const std::filesystem::path& target, std::string_view data);

}  // namespace casement::plugins
