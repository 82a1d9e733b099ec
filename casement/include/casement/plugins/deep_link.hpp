// The deep-link plug-in "deep-link". Links reach the program on its command line: the first
// launch keeps the ones it was started with for "get_current"; a later launch hands its
// arguments over (single-instance plug-in), and the links among them are emitted as
// "deep-link://new-url" with the JSON text of their list.
//
// Arguments are untrusted text: only well-formed URLs of a configured scheme count, and they
// are passed on as text, never opened, run or used as paths.
#pragma once

#include "casement/app.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

// URL schemes come from the AppContext's plug-in settings "deep-link"
// ({"desktop": {"schemes": [text...]}}).
struct DeepLinkSettings {};
struct DeepLinkConfig {
  std::vector<std::string> schemes{};
};
Plugin deep_link_plugin(DeepLinkSettings settings = {});
Expected<DeepLinkConfig> read_deep_link_config(const Json& settings);

// Longer arguments are not taken as links.
inline constexpr std::size_t kMaxDeepLinkBytes = 8192;

// An RFC 3986 URI (ASCII, escapes well-formed) of one of `schemes` (compared without case).
bool is_deep_link(std::string_view text, const std::vector<std::string>& schemes);
// The links among a launch's arguments, argv[0] left out, in their order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

}  // namespace casement::plugins
