// Build-time tool: turns the isolation page into generated C++. It puts the shell's head
// script into the page, computes the content-security hashes of the page's inline scripts and
// of the frame's style rule, Brotli-compresses the page, and emits it together with the two
// build-time UUIDs (kept in a file of the build tree, so rebuilds keep them).
//
// usage: embed_isolation <page.html> <head_script.js> <uuid_file> <out.hpp> <out.cpp>

#include "casement/isolation.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <platform/random.hpp>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string csp_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string b64(4 * ((length + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest.data(),
                                static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// The texts of the page's inline script elements, in page order; none on a malformed page.
std::optional<std::vector<std::string>> inline_scripts(const std::string& page) {
  const std::string folded = lower(page);
  std::vector<std::string> scripts;
  for (std::size_t at = folded.find("<script"); at != std::string::npos;
       at = folded.find("<script", at)) {
    const std::size_t open_end = folded.find('>', at);
    if (open_end == std::string::npos) return std::nullopt;
    const std::size_t close = folded.find("</script", open_end);
    if (close == std::string::npos) return std::nullopt;
    const std::string tag = folded.substr(at, open_end - at);
    if (tag.find(" src=") == std::string::npos) {
      scripts.push_back(page.substr(open_end + 1, close - open_end - 1));
    }
    at = close + 1;
  }
  return scripts;
}

bool valid_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::optional<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (platform::fill_random_bytes(b)) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// The build tree's two UUIDs: read from `path`, or drawn and written there on a fresh tree.
std::optional<std::pair<std::string, std::string>> build_uuids(const std::string& path) {
  std::string text;
  if (read_file(path, text)) {
    std::istringstream lines(text);
    std::string origin, key;
    std::getline(lines, origin);
    std::getline(lines, key);
    if (valid_uuid_v4(origin) && valid_uuid_v4(key) && origin != key) {
      return std::make_pair(origin, key);
    }
  }
  auto origin = new_uuid_v4();
  auto key = new_uuid_v4();
  if (!origin || !key) return std::nullopt;
  if (!write_file(path, *origin + "\n" + *key + "\n")) return std::nullopt;
  return std::make_pair(*origin, *key);
}

std::optional<std::vector<std::uint8_t>> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                            out.data()) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int fail(const std::string& message) {
  std::cerr << "embed_isolation: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    return fail(
        "usage: embed_isolation <page.html> <head_script.js> <uuid_file> <out.hpp> "
        "<out.cpp>");
  }
  std::string page, head;
  if (!read_file(argv[1], page)) return fail(std::string("cannot read ") + argv[1]);
  if (!read_file(argv[2], head)) return fail(std::string("cannot read ") + argv[2]);
  if (lower(head).find("</script") != std::string::npos) {
    return fail("the head script must not contain a closing script tag");
  }

  const std::string_view placeholder = casement::kIsolationScriptPlaceholder;
  const std::size_t at = page.find(placeholder);
  if (at == std::string::npos || page.find(placeholder, at + 1) != std::string::npos) {
    return fail("the page must hold the head-script placeholder exactly once");
  }
  page.replace(at, placeholder.size(), head);

  auto scripts = inline_scripts(page);
  if (!scripts || scripts->size() != 2) return fail("the page must hold two inline scripts");
  std::vector<std::string> script_hashes;
  for (const auto& script : *scripts) script_hashes.push_back(csp_hash(script));
  const std::string style_hash = csp_hash(casement::kIsolationFrameStyle);

  auto compressed = brotli(page);
  if (!compressed) return fail("Brotli compression failed");
  auto uuids = build_uuids(argv[3]);
  if (!uuids) return fail("cannot draw or keep the build UUIDs");

  std::string header =
      "// Generated from the isolation page. Do not edit.\n"
      "#pragma once\n\n"
      "#include \"casement/context.hpp\"\n\n"
      "#include <string_view>\n\n"
      "namespace quillmoor::config {\n\n"
      "// The isolation page: one Brotli-compressed asset, \"/index.html\", with its hashes.\n"
      "casement::AssetTable isolation_assets();\n"
      "// \"isolation-\" + a UUID v4 fixed for this build.\n"
      "std::string_view isolation_origin_name();\n"
      "// A second UUID v4 fixed for this build.\n"
      "std::string_view isolation_key_text();\n\n"
      "}  // namespace quillmoor::config\n";

  std::ostringstream source;
  source << "// Generated from the isolation page. Do not edit.\n"
         << "#include \"config/isolation_assets.hpp\"\n\n"
         << "#include <cstdint>\n#include <span>\n\n"
         << "namespace quillmoor::config {\n\nnamespace {\n"
         << "// " << page.size() << " bytes of HTML.\n"
         << "constexpr std::uint8_t kIsolationPage[" << compressed->size() << "] = {";
  for (std::size_t i = 0; i < compressed->size(); ++i) {
    if (i % 16 == 0) source << "\n    ";
    source << static_cast<unsigned>((*compressed)[i]) << ",";
  }
  source
      << "\n};\n}  // namespace\n\n"
      << "casement::AssetTable isolation_assets() {\n"
      << "  casement::AssetTable table;\n"
      << "  table.assets.emplace(\"/index.html\", std::span<const std::uint8_t>(kIsolationPage));\n"
      << "  table.global_hashes = {" << c_literal(style_hash) << "};\n"
      << "  table.page_hashes[\"/index.html\"] = {" << c_literal(script_hashes[0]) << ", "
      << c_literal(script_hashes[1]) << "};\n"
      << "  return table;\n}\n\n"
      << "std::string_view isolation_origin_name() { return "
      << c_literal("isolation-" + uuids->first) << "; }\n\n"
      << "std::string_view isolation_key_text() { return " << c_literal(uuids->second) << "; }\n\n"
      << "}  // namespace quillmoor::config\n";

  if (!write_file(argv[4], header)) return fail(std::string("cannot write ") + argv[4]);
  if (!write_file(argv[5], source.str())) return fail(std::string("cannot write ") + argv[5]);
  return 0;
}
