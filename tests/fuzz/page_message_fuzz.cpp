// The page-message opener: any text the page posts, and sealed calls and batches made here
// under a fixed key so the input reaches what lies behind the seal. The first byte picks the
// form: raw text as it stands, one sealed call, or a sealed batch. A well-formed seal must
// open, to exactly the arguments that were sealed; anything else ends in an error, never in a
// crash.
#include <platform/base64.hpp>

#include <casement/isolation.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

const casement::IsolationKeys& keys() {
  static auto made = casement::make_isolation_keys(kKey);
  return *made;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// Reads the input front to back; past its end every read gives zeros.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  // Up to the next 0x00 (or the end), its bytes mapped onto a command name's characters.
  std::string name() {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz_:|-0123456789";
    std::string out;
    while (at < size && data[at] != 0) out += kChars[data[at++] % kChars.size()];
    if (at < size) ++at;
    return out;
  }
  // Up to the next 0x01 (or the end), raw.
  std::vector<std::uint8_t> field() {
    std::vector<std::uint8_t> out;
    while (at < size && data[at] != 1) out.push_back(data[at++]);
    if (at < size) ++at;
    return out;
  }
};

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out;
  platform::append_base64(out, bytes);
  return out;
}

// AES-256-GCM as the isolation frame seals: nonce and ciphertext with its tag, as Base64.
std::pair<std::string, std::string> seal(std::string_view aad, std::span<const std::uint8_t> plain,
                                         std::uint8_t nonce_seed) {
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(nonce_seed);
  std::vector<std::uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  check(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), nonce.data(), nullptr) == 1);
  check(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1);
  check(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) ==
        1);
  check(EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1);
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1);
  EVP_CIPHER_CTX_free(ctx);
  return {b64(nonce), b64(out)};
}

std::string_view content_type(std::uint8_t pick) {
  return pick & 1 ? casement::kBytesContentType : casement::kJsonContentType;
}

// The opened call holds exactly what was sealed.
void check_body(const casement::OpenedCall& call, std::string_view type,
                const std::vector<std::uint8_t>& plain) {
  if (type == casement::kBytesContentType) {
    const auto* raw = std::get_if<casement::RawBody>(&call.body);
    check(raw != nullptr && *raw == plain);
    return;
  }
  casement::Json parsed = casement::Json::parse(plain.begin(), plain.end(), nullptr, false);
  if (parsed.is_discarded()) {
    check(call.body_error.has_value());
    return;
  }
  check(!call.body_error && std::get<casement::Json>(call.body) == parsed);
}

void sealed_call(Input in) {
  const std::string cmd = in.name();
  const std::uint64_t callback = in.byte();
  const std::uint64_t error = in.byte();
  const std::string_view type = content_type(in.byte());
  const std::uint8_t nonce_seed = in.byte();
  const std::vector<std::uint8_t> plain(in.data + std::min(in.at, in.size), in.data + in.size);
  const auto [nonce, cipher] =
      seal(casement::sealed_call_associated_data(cmd, callback, error, type), plain, nonce_seed);
  casement::Json message = {
      {"cmd", cmd},
      {"callback", callback},
      {"error", error},
      {"payload", {{"nonce", nonce}, {"payload", cipher}, {"contentType", std::string(type)}}}};
  auto opened = casement::open_page_message(keys(), message.dump());
  if (cmd.empty()) return check(!opened);
  check(opened && opened->single && opened->calls.size() == 1);
  const casement::OpenedCall& call = opened->calls.front();
  check(call.cmd == cmd && call.callback == callback && call.error == error);
  check_body(call, type, plain);
}

void sealed_batch(Input in) {
  const std::uint8_t nonce_seed = in.byte();
  std::string page = in.name();
  std::vector<casement::BatchCallHeader> headers;
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<std::uint8_t> plain;
  while (in.at < in.size && headers.size() < 64) {
    casement::BatchCallHeader header;
    header.cmd = in.name();
    header.callback = in.byte();
    header.error = in.byte();
    header.content_type = std::string(content_type(in.byte()));
    parts.push_back(in.field());
    header.length = parts.back().size();
    plain.insert(plain.end(), parts.back().begin(), parts.back().end());
    headers.push_back(std::move(header));
  }
  const auto [nonce, cipher] =
      seal(casement::sealed_batch_associated_data(page, headers), plain, nonce_seed);
  casement::Json calls = casement::Json::array();
  for (const auto& header : headers) {
    calls.push_back({{"cmd", header.cmd},
                     {"callback", header.callback},
                     {"error", header.error},
                     {"contentType", header.content_type},
                     {"length", header.length}});
  }
  casement::Json message = {
      {"page", page}, {"calls", calls}, {"nonce", nonce}, {"payload", cipher}};
  auto opened = casement::open_page_message(keys(), message.dump());
  bool well_formed = !page.empty() && !headers.empty();
  for (const auto& header : headers) well_formed = well_formed && !header.cmd.empty();
  if (!well_formed) return check(!opened);
  check(opened && !opened->single && opened->page == page);
  check(opened->calls.size() == headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const casement::OpenedCall& call = opened->calls[i];
    check(call.cmd == headers[i].cmd && call.callback == headers[i].callback &&
          call.error == headers[i].error);
    check_body(call, headers[i].content_type, parts[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0: {
      auto opened = casement::open_page_message(
          keys(), std::string_view(reinterpret_cast<const char*>(in.data), in.size));
      if (opened) check(!opened->calls.empty());
      break;
    }
    case 1:
      sealed_call(in);
      break;
    default:
      sealed_batch(in);
      break;
  }
  return 0;
}

// The fatal stop flushes the log outputs; this target runs without the logging plug-in.
namespace casement::log {
void flush_log_outputs() {}
}  // namespace casement::log
