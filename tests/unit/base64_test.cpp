/*
 * Tests the platform base64 codec: fixed vectors both ways, appending to a string, refusal of
 * non-canonical text with exact error texts, and random round trips checked against libsodium's
 * strict decoder. decode_text flattens a decode result into one string, so expected values and
 * errors compare directly.
 */
#include <platform/base64.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The decoded text, or the error's text prefixed with "error: ".
std::string decode_text(std::string_view b64) {
  auto decoded = platform::decode_base64(b64);
  // decode_base64 returns a variant: a Base64Error on refusal, otherwise the bytes.
  if (auto* e = std::get_if<platform::Base64Error>(&decoded)) {
    return "error: " + platform::describe_base64_error(*e);
  }
  const auto& out = std::get<std::vector<std::uint8_t>>(decoded);
  return std::string(out.begin(), out.end());
}

TEST(Base64, RfcVectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(platform::encode_base64(bytes(plain)), encoded);
    EXPECT_EQ(decode_text(encoded), plain);
  }
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  // These three bytes encode to the two symbols at the end of the alphabet, checking that + and /
  // are the ones used.
  EXPECT_EQ(platform::encode_base64(high), "+/+/");
  // Appending keeps what the buffer held.
  std::string text = "B";
  platform::append_base64(text, bytes("fooba"));
  // An empty input appends nothing, not even padding.
  platform::append_base64(text, {});
  EXPECT_EQ(text, "BZm9vYmE=");
}

TEST(Base64, NonCanonicalTextIsRefusedWithTheCodecText) {
  // Canonical means a length that is a multiple of four, only as much padding as the length needs
  // and only at the end, zero unused bits in the last symbol, and the standard alphabet alone;
  // errors give the offending byte's value and offset.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(decode_text(text), std::string("error: ") + error) << "input: " << text;
  }
  // A NUL inside the text is read as a symbol, not as the end of the input.
  EXPECT_EQ(decode_text(std::string("Zm\0v", 4)), "error: Invalid symbol 0, offset 2.");
  EXPECT_EQ(decode_text("Zm\xd1\xc3"), "error: Invalid symbol 209, offset 2.");
}

// libsodium's decoder, strict: original alphabet, no characters ignored, all input consumed.
bool sodium_accepts(const std::string& text, std::vector<std::uint8_t>& out) {
  // Decoded output is never longer than the text, and the extra byte keeps the buffer non-empty
  // for an empty text.
  out.assign(text.size() + 1, 0);
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(length);
  return true;
}

TEST(Base64, PropertiesOnRandomInput) {
  ASSERT_GE(sodium_init(), 0);
  // A fixed seed makes any failing input reproducible.
  std::mt19937_64 rng(20261215);
  // Every byte string round-trips.
  for (int round = 0; round < 20000; ++round) {
    // Lengths 0 to 69 cover every length modulo 3, and so every padding case.
    std::vector<std::uint8_t> data(rng() % 70);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto decoded = platform::decode_base64(platform::encode_base64(data));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(decoded));
    ASSERT_EQ(std::get<std::vector<std::uint8_t>>(decoded), data);
  }
  // Texts made mostly of the alphabet and padding: an accepted text re-encodes to itself, and
  // libsodium agrees on which are valid and on what they hold.
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/AQgw====";
  const std::string others = "-_ \n\t.\x80";
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text(rng() % 13, 'A');
    for (char& c : text) {
      // About one character in 50 comes from others, none of which is in the alphabet.
      c = rng() % 50 == 0 ? others[rng() % others.size()] : symbols[rng() % symbols.size()];
    }
    auto decoded = platform::decode_base64(text);
    std::vector<std::uint8_t> theirs;
    const bool ours_ok = std::holds_alternative<std::vector<std::uint8_t>>(decoded);
    // libsodium 1.0.18 takes some byte pairs above 0x7f for symbols; those are always refused
    // here, and agreement is asked of ASCII text only.
    if (text.find('\x80') != std::string::npos) {
      ASSERT_FALSE(ours_ok);
      continue;
    }
    ASSERT_EQ(ours_ok, sodium_accepts(text, theirs)) << "input: " << text;
    if (!ours_ok) continue;
    ++accepted;
    const auto& mine = std::get<std::vector<std::uint8_t>>(decoded);
    ASSERT_EQ(mine, theirs) << "input: " << text;
    // Re-encoding to the same text shows that only canonical texts are accepted.
    ASSERT_EQ(platform::encode_base64(mine), text);
  }
  EXPECT_GT(accepted, 1000);  // the generator reaches valid texts, not only faults
}

}  // namespace
