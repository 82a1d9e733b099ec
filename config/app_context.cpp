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

casement::Url parse_or_stop(std::string_view what, const std::string& text) {
  auto url = casement::parse_url(text);
  if (!url) casement::abort_with_message("invalid " + std::string(what) + " \"" + text + "\"");
  return std::move(*url);
}

casement::WindowSettings main_window() {
  casement::WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.center = true;
  w.drag_drop_enabled = false;
  return w;
}

}  // namespace

casement::AppContext build_app_context(casement::AssetTable frontend_assets) {
  // 1. Identity.
  std::string product_name(kProductName);
  std::string version(kVersion);
  std::string identifier(kAppIdentifier);

  // 2. The one window.
  std::vector<casement::WindowSettings> windows;
  windows.push_back(main_window());

  // 3. Content-security policy.
  std::string csp = content_security_policy();

  // 4. The isolation page under kIsolationDir is embedded at build time (step 10 reads it).

  // 5. Addresses.
  casement::Url dev_url = parse_or_stop("development address", std::string(kDevUrl));
  casement::Url frontend_url =
      parse_or_stop("front-end address", "https://" + std::string(PRODUCTION_WEB_HOST) + "/");

  // 6. Packaging icons; the other packaging settings keep the shell's defaults.
  std::vector<std::string> bundle_icons = {"icons/32x32.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.icns",
                                           "icons/icon.ico"};

  // 7. Plug-in settings. The updater fills in "{{target}}" and "{{current_version}}".
  std::map<std::string, casement::Json> plugin_settings;
  plugin_settings.emplace(
      "deep-link",
      casement::Json{{"desktop", {{"schemes", casement::Json::array({"quillmoor"})}}}});
  plugin_settings.emplace(
      "updater",
      casement::Json{
          {"endpoints", casement::Json::array({"https://" + std::string(PRODUCTION_UPDATE_HOST) +
                                               "/updates/{{target}}/{{current_version}}"})},
          {"pubkey", ""}});

  // 8. (frontend_assets is moved in at assembly.)

  // 9. Package information.
  auto semver = casement::parse_semver(version);
  if (!semver) casement::abort_with_message("invalid package version \"" + version + "\"");
  casement::PackageInfo package_info;
  package_info.name = product_name;
  package_info.version = std::move(*semver);
  package_info.authors = "";
  package_info.description = kPackageDescription;
  package_info.crate_name = kPackageName;

  // 10. Isolation frame, with a run-time key drawn afresh at every start.
  casement::IsolationFrame isolation;
  isolation.assets = isolation_assets();
  isolation.origin_name = std::string(isolation_origin_name());
  isolation.key_text = std::string(isolation_key_text());
  isolation.keys = casement::draw_isolation_keys();

  // 11. Permission manifests, then the capability table resolved from them.
  casement::ManifestMap manifests = casement::build_manifest_map(compiled_acl());
  casement::CapabilityTable capabilities = casement::build_capability_table(compiled_acl());

  // 12. Assembly.
  casement::AppContext context;
  context.product_name = std::move(product_name);
  context.version = std::move(version);
  context.identifier = std::move(identifier);
  context.package_info = std::move(package_info);
  context.windows = std::move(windows);
  context.csp = std::move(csp);
  context.dev_csp = std::nullopt;
  context.isolation = std::move(isolation);
  context.with_global_script_interface = true;
  context.dev_url = std::move(dev_url);
  context.frontend_url = std::move(frontend_url);
  context.frontend_assets = std::move(frontend_assets);
  context.bundle_icons = std::move(bundle_icons);
  context.plugin_settings = std::move(plugin_settings);
  context.default_window_icon = window_icon();
  context.capabilities = std::move(capabilities);
  context.manifests = std::move(manifests);
  context.global_page_scripts = casement::global_page_scripts();
#ifdef QUILLMOOR_DEV_BUILD
  context.dev_build = true;
#else
  context.dev_build = false;
#endif
  return context;
}

void* build_app_context_shim(void* handoff) {
  auto* h = static_cast<ContextHandoff*>(handoff);
  h->context.emplace(build_app_context(std::move(h->frontend_assets)));
  return nullptr;
}

}  // namespace quillmoor::config
