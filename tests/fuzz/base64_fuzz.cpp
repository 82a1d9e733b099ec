// On ASCII text the decoder accepts exactly what libsodium's strict decoder accepts, gives the same
// bytes, and an accepted text is the canonical encoding of its bytes.
#include <platform/base64.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = platform::decode_base64(text);

  // libsodium 1.0.18 takes some pairs of bytes above 0x7f for symbols ("Zm\xd1\xc3" decodes to
  // three bytes); no such byte is ever accepted here, and agreement is asked on ASCII only.
  const bool ascii = std::all_of(data, data + size, [](std::uint8_t b) { return b < 0x80; });
  if (!ascii) {
    if (!std::holds_alternative<platform::Base64Error>(decoded)) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> theirs(size + 1);
  size_t length = 0;
  const bool sodium_ok =
      sodium_base642bin(theirs.data(), theirs.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  if (auto* error = std::get_if<platform::Base64Error>(&decoded)) {
    if (sodium_ok) std::abort();
    if (platform::describe_base64_error(*error).empty()) std::abort();
    return 0;
  }
  const auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
  if (!sodium_ok || length != bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), theirs.begin())) {
    std::abort();
  }
  if (platform::encode_base64(bytes) != text) std::abort();
  return 0;
}
