#include "byte_text.hpp"

#include <platform/base64.hpp>
#include "casement/ipc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

// The bytes of `text` into `out`, which has room for them; gives their number.
std::size_t decode_byte_text(std::string_view text, std::uint8_t* out) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < text.size(); i += 8) {
    const std::size_t group = std::min<std::size_t>(text.size() - i, 8);
    const auto high = static_cast<unsigned>(static_cast<unsigned char>(text[i + group - 1]));
    for (std::size_t k = 0; k + 1 < group; ++k) {
      out[j++] = static_cast<std::uint8_t>(static_cast<unsigned char>(text[i + k]) |
                                           (((high >> k) & 1U) << 7));
    }
  }
  return j;
}

}  // namespace

void append_base64_of_byte_text(std::string& out, std::string_view text) {
  // 24 characters hold 21 bytes, which Base64 writes without padding: pieces of such runs
  // join into one text.
  constexpr std::size_t kPieceChars = 24 * 512;
  std::array<std::uint8_t, kPieceChars / 8 * 7> piece{};
  out.reserve(out.size() + (byte_text_byte_count(text.size()) + 2) / 3 * 4);
  while (!text.empty()) {
    const std::string_view chars = text.substr(0, kPieceChars);
    platform::append_base64(out, std::span(piece.data(), decode_byte_text(chars, piece.data())));
    text.remove_prefix(chars.size());
  }
}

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

ByteReplyWriter::ByteReplyWriter(std::size_t expected) {
  text_.reserve(1 + byte_text_length(expected));
  text_ += kByteAnswerTag;
}

void ByteReplyWriter::append(std::span<const std::uint8_t> piece) {
  if (partial_size_ > 0) {
    const std::size_t take = std::min(piece.size(), partial_.size() - partial_size_);
    std::copy_n(piece.begin(), take, partial_.begin() + partial_size_);
    partial_size_ += take;
    piece = piece.subspan(take);
    if (partial_size_ < partial_.size()) return;
    append_byte_text(text_, partial_);
    partial_size_ = 0;
  }
  const std::size_t whole = piece.size() / 7 * 7;
  append_byte_text(text_, piece.first(whole));
  std::copy(piece.begin() + whole, piece.end(), partial_.begin());
  partial_size_ = piece.size() - whole;
}

Reply ByteReplyWriter::finish() && {
  append_byte_text(text_, std::span(partial_.data(), partial_size_));
  partial_size_ = 0;
  Reply reply;
  reply.byte_answer = std::move(text_);
  return reply;
}

}  // namespace casement
