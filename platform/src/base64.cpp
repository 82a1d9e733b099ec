/*
 * Encodes Base64 with libsodium and decodes it strictly in its own code. Decoding rejects any
 * stray character, then checks the symbol count, where "=" stands and how many there are. It then
 * decodes whole groups and requires the unused bits of the final symbol to be zero. Each check
 * returns at the first fault it finds.
 */
#include "platform/base64.hpp"

#include <sodium.h>

#include <array>

namespace platform {
namespace {

constexpr std::uint8_t kNotSymbol = 0xff;

// Every byte not in the alphabet, "=" included, maps to kNotSymbol, so the decoder handles padding
// on its own.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotSymbol;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Base64Error symbol_error(Base64Error::Kind kind, std::string_view text, std::size_t offset) {
  Base64Error e;
  e.kind = kind;
  e.byte = static_cast<std::uint8_t>(text[offset]);
  e.offset = offset;
  return e;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  // The length counts libsodium's terminating zero. For example, 5 bytes give 8 characters plus 1.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + size);
  sodium_bin2base64(out.data() + at, size, bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The resize drops that zero, so the 5 bytes leave 8 characters appended.
  out.resize(at + size - 1);  // the terminating zero
}

std::variant<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
  using Kind = Base64Error::Kind;
  // A character that is neither a symbol nor padding is named as itself, wherever it stands.
  std::size_t pad_at = text.size();
  // The loop records where the first "=" stands; a stray character after it is still reported at
  // its own offset.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '=') {
      if (pad_at == text.size()) pad_at = i;
    } else if (kDecode[c] == kNotSymbol) {
      return symbol_error(Kind::InvalidSymbol, text, i);
    }
  }
  const std::size_t symbols = pad_at;
  // A single leftover symbol carries only 6 bits, which is less than a byte. For example, "QUJDR"
  // fails with InvalidLength 5.
  if (symbols % 4 == 1) {
    Base64Error e;
    e.kind = Kind::InvalidLength;
    e.symbols = symbols;
    return e;
  }
  // "=" stands only at the end, and never at the start of a group.
  for (std::size_t i = pad_at; i < text.size(); ++i) {
    // Any symbol after the first "=" is reported at that "=" (byte 61), not at the symbol.
    if (text[i] != '=') return symbol_error(Kind::InvalidSymbol, text, pad_at);
  }
  // Padding after a complete group is rejected. For example, "QUJD=" gives invalid symbol 61 at
  // offset 4.
  if (pad_at < text.size() && symbols % 4 == 0) {
    return symbol_error(Kind::InvalidSymbol, text, pad_at);
  }
  // Six symbols need "==" and seven need "=". Unpadded "QUI" therefore fails with InvalidPadding.
  const std::size_t wanted_padding = (4 - symbols % 4) % 4;
  if (text.size() - pad_at != wanted_padding) {
    Base64Error e;
    e.kind = Kind::InvalidPadding;
    return e;
  }

  // Whole groups of four symbols first, then the last group of two or three.
  std::vector<std::uint8_t> out(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  // Four 6-bit values make 24 bits, which become three bytes, high byte first.
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = std::uint32_t{kDecode[in[i]]} << 18 |
                            std::uint32_t{kDecode[in[i + 1]]} << 12 |
                            std::uint32_t{kDecode[in[i + 2]]} << 6 | kDecode[in[i + 3]];
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = symbols - i;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) v = v << 6 | kDecode[in[i + k]];
    // Two symbols carry 12 bits, so one byte plus 4 spare bits; three symbols carry 18 bits, so
    // two bytes plus 2 spare bits.
    const int spare = rest == 2 ? 4 : 2;  // bits of the last symbol that hold no byte
    // For example, "QR==" gives v = 16 << 6 | 17 = 1041, whose low 4 bits are 0001. The result is
    // InvalidLastSymbol 82 at offset 1.
    if ((v & ((1u << spare) - 1)) != 0) {
      return symbol_error(Kind::InvalidLastSymbol, text, symbols - 1);
    }
    v >>= spare;
    if (rest == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string describe_base64_error(const Base64Error& error) {
  switch (error.kind) {
    case Base64Error::Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(error.byte) + ", offset " +
             std::to_string(error.offset) + ".";
    case Base64Error::Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(error.symbols);
    case Base64Error::Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(error.byte) + ", offset " +
             std::to_string(error.offset) + ".";
    case Base64Error::Kind::InvalidPadding:
      break;
  }
  // InvalidPadding breaks out of the switch and reaches this line.
  return "Invalid padding";
}

}  // namespace platform
