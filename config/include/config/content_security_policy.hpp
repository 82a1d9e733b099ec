// The content-security policy that the shell applies to pages it serves from the front-end
// asset table.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::config {

// The shell's own custom scheme as a policy source: its scheme name followed by ":".
inline constexpr std::string_view kShellSchemeSource = "casement:";

// The policy for the given production web host: eight directives, each "name sources...",
// joined by "; ", with a closing ";".
std::string content_security_policy(std::string_view web_host);

// The same for the compiled-in PRODUCTION_WEB_HOST.
std::string content_security_policy();

}  // namespace quillmoor::config
