#include "byte_text.hpp"

#include <platform/base64.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace casement {
namespace {

static_assert(std::endian::native == std::endian::little, "groups are read as little-endian words");

constexpr std::uint64_t kLowBits = 0x007F7F7F7F7F7F7FULL;   // the low seven bits of bytes 0-6
constexpr std::uint64_t kHighBits = 0x0001010101010101ULL;  // bytes 0-6, each high bit moved down
// Multiplying moves bit 8k to bit 56 + k, for k up to 6; the other products fall below bit 56
// without carries (each lands on a bit of its own) or beyond bit 63.
constexpr std::uint64_t kGather = (1ULL << 56) | (1ULL << 49) | (1ULL << 42) | (1ULL << 35) |
                                  (1ULL << 28) | (1ULL << 21) | (1ULL << 14);

// Eight characters of the seven bytes in the low 56 bits of `word` (the top byte is ignored).
std::uint64_t pack_group(std::uint64_t word) {
  const std::uint64_t high = (((word >> 7) & kHighBits) * kGather) >> 56;
  return (word & kLowBits) | (high << 56);
}

// The same for the last `count` (up to seven) bytes, which a word read would overrun.
char* pack_bytewise(const std::uint8_t* in, std::size_t count, char* out) {
  unsigned high = 0;
  for (std::size_t k = 0; k < count; ++k) {
    *out++ = static_cast<char>(in[k] & 0x7F);
    high |= static_cast<unsigned>(in[k] >> 7) << k;
  }
  *out++ = static_cast<char>(high);
  return out;
}

}  // namespace

void append_byte_text(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + byte_text_length(bytes.size()));
  char* to = out.data() + at;
  const std::uint8_t* from = bytes.data();
  std::size_t left = bytes.size();
  // A word is read eight bytes at a time while eight are there; the last groups go by bytes.
  for (; left >= 8; left -= 7, from += 7, to += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, sizeof word);
    word = pack_group(word);
    std::memcpy(to, &word, sizeof word);
  }
  while (left > 0) {
    const std::size_t count = std::min<std::size_t>(left, 7);
    to = pack_bytewise(from, count, to);
    from += count;
    left -= count;
  }
}

std::optional<std::string> append_source_text(std::string& out, const ByteSource& source,
                                              std::uint64_t offset, std::uint64_t count,
                                              ByteForm form) {
  // Whole groups of seven and of three: each piece's text joins the one before it.
  constexpr std::size_t kPiece = 7 * 3 * 16 * 1024;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece)));
  while (count > 0) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.size()));
    const std::span<std::uint8_t> bytes(piece.data(), take);
    if (auto failed = source.read(offset, bytes)) return failed;
    if (form == ByteForm::Ascii) {
      append_byte_text(out, bytes);
    } else {
      platform::append_base64(out, bytes);
    }
    offset += take;
    count -= take;
  }
  return std::nullopt;
}

}  // namespace casement
