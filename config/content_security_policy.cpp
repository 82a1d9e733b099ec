/*
 * Builds the content security policy text from a fixed list of directives. The web host and the
 * shell scheme source are spliced into their sources, and the no-argument overload uses
 * PRODUCTION_WEB_HOST.
 */
#include "config/content_security_policy.hpp"

#include "config/build_settings.hpp"

#include <utility>
#include <vector>

namespace quillmoor::config {
namespace {

struct Directive {
  std::string_view name;
  std::vector<std::string> sources;
};

}  // namespace

std::string content_security_policy(std::string_view web_host) {
  const std::string host(web_host);
  const std::string shell(kShellSchemeSource);
  const std::vector<Directive> directives = {
      {"default-src", {"'self'", shell, "http://ipc.localhost", "https://ipc.localhost"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"'self'", "http://localhost:8080", "ws://localhost:8080", "wss://localhost:8080",
        "https://" + host, "wss://" + host, "http://ipc.localhost", "https://ipc.localhost",
        shell}},
      {"img-src", {"'self'", "data:", "blob:", "http://localhost:8080", "https://" + host}},
      {"media-src", {"'self'", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"worker-src", {"'self'", "blob:"}},
  };

  std::string policy;
  // Directives are joined by "; " and sources by single spaces, and one ';' closes the whole
  // policy. For example, the last two directives come out as "font-src 'self' data:; worker-src
  // 'self' blob:;".
  for (const Directive& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    for (const std::string& source : d.sources) {
      policy += ' ';
      policy += source;
    }
  }
  policy += ';';
  return policy;
}

std::string content_security_policy() {
  return content_security_policy(PRODUCTION_WEB_HOST);
}

}  // namespace quillmoor::config
