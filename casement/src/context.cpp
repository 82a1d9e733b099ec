// Version parsing for the configuration.
#include "casement/context.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace casement {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Rejects an empty text, any non-digit and a leading zero ("01"), while "0" alone passes.
  // from_chars also fails on a value above 2^64-1, such as "18446744073709551616", which it
  // reports as out of range.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// have no leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier catches doubled dots ("a..b") and a leading or trailing dot.
    if (id.empty()) return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return is_alnum(c) || c == '-'; })) {
      return false;
    }
    // Only pre-release identifiers are held to this: a build identifier "01" is accepted, a
    // pre-release "01" is not.
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

// The build part is split off at the first '+' before the pre-release is looked for at the first
// '-', so "1.0.0-a+b-c" gives pre "a" and build "b-c".
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace casement
