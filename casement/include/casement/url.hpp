// URLs and origins: the shell's one parser, used for the configured addresses, the pages that
// call in, and the schemes of the plug-in settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace casement {

struct Url {
  std::string text;        // the whole URL as given
  std::string scheme;      // lower case, without ":"
  std::string host;        // lower case; an IPv6 literal in brackets, in canonical form
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string path;        // from the first "/" after the authority, with any query and
                           // fragment; "/" when empty

  // "scheme://host[:port]" with the default port left out.
  std::string origin() const;
};

// Parses an absolute http(s), ws(s) or custom-scheme URL; none for anything else.
std::optional<Url> parse_url(std::string_view text);
// Resolves a relative page path such as "index.html" against a base URL.
std::string resolve_url(const Url& base, std::string_view relative);

// Scheme, host and port compared whole; never for a URL without a host.
bool same_origin(const Url& a, const Url& b);

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool is_valid_scheme(std::string_view scheme);

}  // namespace casement
