#include "base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace casement {
namespace {

// OpenSSL's block functions take int lengths; this many bytes (a multiple of 3, and its text
// a multiple of 4) go per call.
constexpr std::size_t kChunkBytes = std::size_t{3} << 26;
constexpr std::size_t kChunkText = kChunkBytes / 3 * 4;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4 + 1);  // the block function writes a NUL too
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  for (std::size_t done = 0; done < bytes.size(); done += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, bytes.size() - done);
    p += EVP_EncodeBlock(p, bytes.data() + done, static_cast<int>(n));
  }
  out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(p) - out.data()));
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // The decoder takes blanks and other leniencies; only the strict alphabet is let through.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), in_alphabet)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  auto* p = out.data();
  for (std::size_t done = 0; done < text.size(); done += kChunkText) {
    const std::size_t n = std::min(kChunkText, text.size() - done);
    const int written = EVP_DecodeBlock(
        p, reinterpret_cast<const unsigned char*>(text.data() + done), static_cast<int>(n));
    if (written < 0) return std::nullopt;
    p += written;
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace casement
