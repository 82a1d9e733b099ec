// The application's compiled-in configuration as the shell reads it. The program builds one
// AppContext at start and moves it into the shell; nothing changes it afterwards.
#pragma once

#include "casement/json.hpp"
#include "casement/url.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct WindowSettings {
  std::string label;
  std::string url;  // page path, resolved against the front-end (or development) address
  std::string title;
  double width = 800, height = 600;
  std::optional<int> x{}, y{};  // outer position; none: the window manager's (or centred)
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool center = false;
  bool drag_drop_enabled = true;  // the shell's own file-drop events
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
};

struct Image {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

// Compiled-in assets: path -> stored (compressed) bytes, with content-security hashes.
struct AssetTable {
  std::map<std::string, std::span<const std::uint8_t>> assets;
  std::vector<std::string> global_hashes;                       // hold for every page
  std::map<std::string, std::vector<std::string>> page_hashes;  // by page path
};

// The run-time AES-256-GCM key of the isolation frame, drawn at every start.
struct IsolationKeys;
struct IsolationKeysDeleter {
  void operator()(IsolationKeys* keys) const;
};

struct IsolationFrame {
  AssetTable assets;        // one entry, "/index.html", Brotli-compressed
  std::string origin_name;  // "isolation-" + UUID v4, fixed at build time
  std::string key_text;     // a second UUID v4, fixed at build time
  std::shared_ptr<const IsolationKeys> keys;
};

// Capability table: which "plugin:" command keys the page may call.
struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct CommandGrant {
  bool local = true;                  // execution context: local pages, or remote ones matching
  std::string remote_pattern;         // the URL pattern when not local
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  std::optional<std::uint64_t> scope_id;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scope;
  bool own_commands_covered = false;
};

// Permission manifests from which the capability table is resolved.
struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<Json> allow_scope;
  std::vector<Json> deny_scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package_info;
  std::vector<WindowSettings> windows;
  std::string csp;
  std::optional<std::string> dev_csp;
  IsolationFrame isolation;
  bool with_global_script_interface = false;
  Url dev_url;
  Url frontend_url;
  AssetTable frontend_assets;
  std::vector<std::string> bundle_icons;
  std::map<std::string, Json> plugin_settings;
  std::optional<Image> default_window_icon;
  CapabilityTable capabilities;
  ManifestMap manifests;
  std::vector<std::string_view> global_page_scripts;
  // A development build loads dev_url instead of frontend_url (a build option).
  bool dev_build = false;
};

}  // namespace casement
