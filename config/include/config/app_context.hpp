// Builds the application's compiled-in configuration.
#pragma once

#include "casement/context.hpp"

#include <optional>
#include <string_view>

namespace quillmoor::config {

inline constexpr std::string_view kProductName = "QuillMoor";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "com.quillmoor.app";
inline constexpr std::string_view kPackageName = "quillmoor-desktop";
inline constexpr std::string_view kPackageDescription = "QuillMoor Desktop \u2014 Encrypted chat";
inline constexpr std::string_view kDevUrl = "http://localhost:3000/";
// The directory the isolation page is built from (embedded at build time).
inline constexpr std::string_view kIsolationDir = "./isolation";

// The complete context; `frontend_assets` (empty: the front end is remote) is moved in.
// A failure inside is a fatal stop, never an error result.
casement::AppContext build_app_context(casement::AssetTable frontend_assets);

// What start-up gives the context thread, and what the thread hands back.
struct ContextHandoff {
  casement::AssetTable frontend_assets;
  std::optional<casement::AppContext> context;
};

// The body of the context thread, as a pthread start routine: `handoff` is a ContextHandoff*
// whose asset table is moved into the context built there. Returns nullptr.
void* build_app_context_shim(void* handoff);

}  // namespace quillmoor::config
