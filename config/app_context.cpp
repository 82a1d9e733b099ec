/*
 * Builds the shell's AppContext once at start from build-time settings: package info, one main
 * window, the content security policy, an isolation frame, bundle icons, plugin settings, and the
 * capability table and manifest map, both built from the same compiled_acl() rows. A malformed
 * version or address in the build settings ends the process through abort_with_message rather than
 * returning an error. build_app_context_shim wraps the same work behind a void* signature so the
 * result can be handed back through a ContextHandoff.
 */
#include "config/app_context.hpp"

#include "casement/embedded.hpp"
#include "casement/fatal.hpp"
#include "casement/isolation.hpp"
#include "config/build_settings.hpp"
#include "config/compiled_acl_data.hpp"
#include "config/content_security_policy.hpp"
#include "config/isolation_assets.hpp"
#include "config/window_icon.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quillmoor::config {
namespace {

#ifdef QUILLMOOR_DEV_BUILD
// Passed on as dev_build, so the context's development flag follows whether QUILLMOOR_DEV_BUILD
// was defined at compile time.
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

// Returns the parsed URL or stops the process. The message names both the setting and the text, so
// a bad address in the build settings fails at start instead of leaving an empty Url.
casement::Url url_or_stop(std::string_view what, const std::string& text) {
  auto url = casement::parse_url(text);
  if (!url) casement::abort_with_message("invalid " + std::string(what) + " \"" + text + "\"");
  return std::move(*url);
}

casement::PackageInfo package_info() {
  auto version = casement::parse_semver(kVersion);
  // kVersion must parse as a semantic version; if it does not, startup stops here.
  if (!version) {
    casement::abort_with_message("invalid package version \"" + std::string(kVersion) + "\"");
  }
  return {
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = kPackageDescription,
      .package_name = kPackageName,
  };
}

casement::WindowSettings main_window() {
  // The window opens at 1280 by 800 and can shrink to 800 by 600 but has no upper bound. x and y
  // are left unset, and center places it.
  return {
      .label = "main",
      .url = "index.html",
      .title = std::string(kProductName),
      .width = 1280,
      .height = 800,
      .x = std::nullopt,
      .y = std::nullopt,
      .min_width = 800,
      .min_height = 600,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .center = true,
      .drag_drop_enabled = false,
  };
}

// The isolation page is embedded at build time from kIsolationDir; its run-time key is drawn
// afresh at every start.
casement::IsolationFrame isolation_frame() {
  return {
      .assets = isolation_assets(),
      .origin_name = std::string(isolation_origin_name()),
      .key_text = std::string(isolation_key_text()),
      .keys = casement::draw_isolation_keys(),
  };
}

// The other packaging settings keep the shell's defaults.
std::vector<std::string> bundle_icons() {
  return {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
          "icons/icon.ico"};
}

// The updater fills in "{{target}}" and "{{current_version}}" itself. The shipped key is
// empty, so nothing is installed; a test build brings a local endpoint and its own key.
casement::Json updater_settings() {
  // A non-empty test endpoint replaces both the production endpoint and its key; the two are never
  // mixed.
  if (!TEST_UPDATE_ENDPOINT.empty()) {
    return {{"endpoints", casement::Json::array({std::string(TEST_UPDATE_ENDPOINT)})},
            {"pubkey", std::string(TEST_UPDATE_PUBKEY)}};
  }
  return {{"endpoints", casement::Json::array({"https://" + std::string(PRODUCTION_UPDATE_HOST) +
                                               "/updates/{{target}}/{{current_version}}"})},
          {"pubkey", ""}};
}

std::map<std::string, casement::Json> plugin_settings() {
  // The map keys are the plugin names that receive these settings.
  return {
      {"deep-link",
       casement::Json{{"desktop", {{"schemes", casement::Json::array({"quillmoor"})}}}}},
      {"updater", updater_settings()},
  };
}

}  // namespace

casement::AppContext build_app_context(casement::AssetTable frontend_assets) {
  // isolation_frame() draws new isolation keys on every call, so each context built here carries
  // keys of its own.
  return {
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kAppIdentifier),
      .package_info = package_info(),
      .windows = {main_window()},
      .csp = content_security_policy(),
      .dev_csp = std::nullopt,
      .isolation = isolation_frame(),
      .with_global_script_interface = true,
      .dev_url = url_or_stop("development address", std::string(kDevUrl)),
      .frontend_url =
          url_or_stop("front-end address", "https://" + std::string(PRODUCTION_WEB_HOST) + "/"),
      .frontend_assets = std::move(frontend_assets),
      .bundle_icons = bundle_icons(),
      .plugin_settings = plugin_settings(),
      .default_window_icon = window_icon(),
      .capabilities = casement::build_capability_table(compiled_acl()),
      .manifests = casement::build_manifest_map(compiled_acl()),
      .global_page_scripts = casement::global_page_scripts(),
      .dev_build = kDevBuild,
  };
}

void* build_app_context_shim(void* handoff) {
  // handoff must point to a ContextHandoff. Its frontend_assets are moved out, so that member must
  // not be used afterwards. The result is left in h->context, and the return value is always
  // nullptr.
  auto* h = static_cast<ContextHandoff*>(handoff);
  h->context.emplace(build_app_context(std::move(h->frontend_assets)));
  return nullptr;
}

}  // namespace quillmoor::config
