// The one URL parser of the shell. It is deliberately narrow: it decides whether a page is
// local, so anything a browser might read differently (user info, odd numeric hosts,
// backslashes, stray blanks) is refused rather than guessed.
#include "casement/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace casement {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// Strict dotted decimal: four parts 0-255, no leading zeros.
bool valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
      return false;
    }
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// A registered name of ASCII letters, digits, '-' and '_' in non-empty dot-separated labels.
// A name that ends in a numeric label is an IPv4 address to a browser, so it has to be one.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool numeric_last = all_digits(last) ||
                      (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'));
  return !numeric_last || valid_ipv4(host);
}

// The literal in its canonical form (lower case, zeros compressed), as a browser writes it.
std::optional<std::string> canonical_ipv6(std::string_view inner) {
  if (inner.empty() || inner.size() > 45) return std::nullopt;
  // Zone ids ("%25eth0") have no place in an origin.
  if (!std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
               c == '.';
      })) {
    return std::nullopt;
  }
  std::string z(inner);
  unsigned char buf[16];
  if (::inet_pton(AF_INET6, z.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, buf, out, sizeof out) == nullptr) return std::nullopt;
  return "[" + std::string(out) + "]";
}

// Parts of a URL from the first "/" (or "?", "#") after the authority may carry any
// printable character except blanks and backslashes; bytes above 0x7f are let through.
bool valid_tail(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '\\';
  });
}

// Removes "." and ".." segments from an absolute path; ".." never climbs above the root.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // path starts with "/"
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

}  // namespace

bool is_valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool same_origin(const Url& a, const Url& b) {
  return !a.scheme.empty() && !a.host.empty() && a.scheme == b.scheme && a.host == b.host &&
         a.port == b.port;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port != 0 && port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!is_valid_scheme(scheme)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  // Only hierarchical URLs have an origin to compare.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // User info can make "https://trusted.example@evil.example/" look like the trusted host.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!valid_tail(tail)) return std::nullopt;

  Url url;
  url.text = std::string(text);
  url.scheme = lower(scheme);

  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto literal = canonical_ipv6(authority.substr(1, close - 1));
    if (!literal) return std::nullopt;
    host = *literal;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t pc = authority.find(':');
    std::string_view name = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(pc + 1);
    }
    if (!valid_host_name(name)) return std::nullopt;
    host = lower(name);
  }
  url.host = std::move(host);

  url.port = default_port(url.scheme);
  if (has_port) {
    if (!all_digits(port_text) || port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }

  url.path = (tail.empty() || tail.front() != '/') ? "/" + std::string(tail) : std::string(tail);
  return url;
}

std::string resolve_url(const Url& base, std::string_view relative) {
  if (auto absolute = parse_url(relative)) return absolute->text;

  std::string authority = base.scheme + "://" + base.host;
  if (base.port != 0 && base.port != default_port(base.scheme)) {
    authority += ":" + std::to_string(base.port);
  }
  if (relative.substr(0, 2) == "//") return base.scheme + ":" + std::string(relative);

  // Split the base path into path, query and fragment.
  std::string_view base_all = base.path;
  std::size_t qf = base_all.find_first_of("?#");
  std::string_view base_path = base_all.substr(0, qf);
  std::size_t frag = base_all.find('#');
  std::string_view base_no_frag = base_all.substr(0, frag);

  if (relative.empty()) return authority + std::string(base_no_frag);
  if (relative.front() == '#') return authority + std::string(base_no_frag) + std::string(relative);
  if (relative.front() == '?') return authority + std::string(base_path) + std::string(relative);

  // Keep the relative reference's query and fragment out of dot-segment removal.
  std::size_t rq = relative.find_first_of("?#");
  std::string_view rel_path = relative.substr(0, rq);
  std::string_view rel_rest =
      rq == std::string_view::npos ? std::string_view{} : relative.substr(rq);

  std::string merged;
  if (!rel_path.empty() && rel_path.front() == '/') {
    merged = std::string(rel_path);
  } else {
    std::size_t last_slash = base_path.rfind('/');
    merged = std::string(base_path.substr(0, last_slash + 1)) + std::string(rel_path);
    if (merged.empty() || merged.front() != '/') merged.insert(merged.begin(), '/');
  }
  return authority + remove_dot_segments(merged) + std::string(rel_rest);
}

}  // namespace casement
