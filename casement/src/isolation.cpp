/*
 * Opens calls that the isolation frame has sealed with AES-256-GCM, and serves that frame's page.
 * The 32 key bytes live in IsolationKeys and are wiped when the last owner lets go. A cipher state
 * is keyed once, on the first use, and each opening works on a copy of it. A page message is
 * parsed as JSON and then opened either as one call or as a batch, where a single nonce and
 * ciphertext cover every call's arguments laid end to end. The command name, handler ids, content
 * type and (for a batch) the lengths are bound in as associated data, so changing any of them
 * makes the tag fail. serve_isolation_page decompresses the stored index page, fills in a fresh
 * script nonce, the main origin and the key bytes, and sends a policy that allows only that nonce
 * and the known hashes.
 */
#include "casement/isolation.hpp"

#include "casement/bridge.hpp"
#include "casement/fatal.hpp"
#include "cipher_library.hpp"

#include <brotli/decode.h>
#include <platform/base64.hpp>
#include <platform/random.hpp>
#include <platform/secret_bytes.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace casement {

// Null is accepted. The raw key is wiped before the memory is released.
void IsolationKeysDeleter::operator()(IsolationKeys* keys) const {
  if (keys == nullptr) return;
  platform::wipe(keys->raw);
  // A state exists only once the library is loaded; freeing it cleanses the key schedule.
  if (keys->prepared != nullptr) cipher_library().library->ctx_free(keys->prepared);
  delete keys;
}

namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kIndexPath = "/index.html";

// Has no fallback source of randomness: without random bytes the process stops.
void fill_random_or_stop(std::span<std::uint8_t> out) {
  if (auto failed = platform::fill_random_bytes(out)) {
    abort_with_message("the OS random generator gave no bytes: " + failed->message());
  }
}

// The deleter goes with the pointer, so whichever owner releases last also wipes the key.
std::shared_ptr<const IsolationKeys> keep_keys(std::span<const std::uint8_t, 32> raw) {
  auto* keys = new IsolationKeys;
  std::copy(raw.begin(), raw.end(), keys->raw.begin());
  return std::shared_ptr<const IsolationKeys>(keys, IsolationKeysDeleter{});
}

// The cipher state, made at the first opening; null when the crypto library cannot be loaded
// or cannot make it, and every opening then fails.
const evp_cipher_ctx_st* prepared_state(const IsolationKeys& keys) {
  // Only the first caller runs this. `problem` and `prepared` are written here even though `keys`
  // is const. The outcome, success or failure, stays fixed and is never retried.
  std::call_once(keys.prepare_once, [&keys] {
    const CipherLoad& load = cipher_library();
    if (!load.library) {
      keys.problem = "the crypto library could not be loaded: " + load.error;
      return;
    }
    const CipherLibrary& lib = *load.library;
    EVP_CIPHER_CTX* ctx = lib.ctx_new();
    if (ctx != nullptr &&
        lib.decrypt_init(ctx, lib.aes_256_gcm(), keys.raw.data(), nullptr, nullptr) != 1) {
      lib.ctx_free(ctx);
      ctx = nullptr;
    }
    if (ctx == nullptr) keys.problem = "the crypto library refused the AES-256-GCM key";
    keys.prepared = ctx;
  });
  return keys.prepared;
}

// A Base64 text (how the page carries the nonce and the ciphertext).
bool read_base64(const Json& value, std::vector<std::uint8_t>& out) {
  if (!value.is_string()) return false;
  auto decoded = platform::decode_base64(value.get_ref<const std::string&>());
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded);
  if (bytes == nullptr) return false;
  out = std::move(*bytes);
  return true;
}

bool read_id(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// AES-256-GCM opening on a copy of the prepared state. The plaintext is wiped when the tag
// does not verify.
bool gcm_open(const IsolationKeys& keys, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> sealed, std::string_view aad,
              std::vector<std::uint8_t>& plain) {
  // The nonce must be exactly 12 bytes, and the sealed text must hold at least the 16-byte tag.
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return false;
  const EVP_CIPHER_CTX* prepared = prepared_state(keys);
  if (prepared == nullptr) return false;
  const CipherLibrary& lib = *cipher_library().library;  // loaded: there is a state
  EVP_CIPHER_CTX* ctx = lib.ctx_new();
  if (ctx == nullptr) return false;
  bool ok = lib.ctx_copy(ctx, prepared) == 1 &&
            lib.decrypt_init(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  int len = 0;
  // Associated data goes through the update call with a null output. It is left out when empty,
  // and a length above INT_MAX fails the opening.
  if (ok && !aad.empty()) {
    ok = aad.size() <= static_cast<std::size_t>(INT_MAX) &&
         lib.decrypt_update(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size())) == 1;
  }
  const std::size_t body = sealed.size() - kTagBytes;
  plain.assign(body, 0);
  // Each update takes at most 1 GiB so its length fits in an int. A 3 GiB body therefore takes
  // three updates.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t at = 0; ok && at < body; at += kChunk) {
    const std::size_t n = std::min(kChunk, body - at);
    ok = lib.decrypt_update(ctx, plain.data() + at, &len, sealed.data() + at,
                            static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  }
  if (ok) {
    std::array<std::uint8_t, kTagBytes> tag{};
    std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
    // The tag is the last 16 bytes. It must be set before the final call, which is what checks it.
    ok = lib.ctx_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
         lib.decrypt_final(ctx, nullptr, &len) == 1;
  }
  lib.ctx_free(ctx);
  if (!ok) {
    platform::wipe(plain);
    plain.clear();
  }
  return ok;
}

// Decodes Brotli 16 KiB of output at a time for as long as the decoder asks for more room. Any
// other end, such as an error or truncated input that needs more, clears the output, and callers
// treat an empty result as a missing page.
std::string decompress(std::span<const std::uint8_t> stored) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return out;
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 16384> buffer{};
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) out.clear();
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Escapes the five characters that could end an HTML attribute or open markup; every other
// character is copied unchanged.
std::string html_attribute_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SchemeResponse not_found() {
  SchemeResponse response;
  response.status = 404;
  response.mime = "text/plain";
  response.body = "Not Found";
  return response;
}

// The path of "<scheme>://<host><path>[?query][#fragment]" when scheme and host are the
// expected ones (host compared case-insensitively, as URL hosts are).
std::optional<std::string_view> isolation_path(std::string_view uri, std::string_view host) {
  std::string prefix = std::string(kIsolationScheme) + "://";
  if (uri.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != prefix[i]) return std::nullopt;
  }
  uri.remove_prefix(prefix.size());
  std::size_t slash = uri.find('/');
  // The authority ends at the first '/', '?' or '#'. For "<scheme>://Host/index.html?x#y" the
  // authority is "Host" and the path is "/index.html". A URI with nothing after the host gives an
  // empty path.
  std::string_view authority = uri.substr(0, std::min(slash, uri.find_first_of("?#")));
  if (authority.size() != host.size()) return std::nullopt;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authority[i])) !=
        std::tolower(static_cast<unsigned char>(host[i])))
      return std::nullopt;
  }
  std::string_view rest = uri.substr(authority.size());
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

// Also forces the library to load and the key to be set, so failures show up before any message is
// opened.
bool prepare_isolation_cipher(const IsolationKeys& keys) {
  return prepared_state(keys) != nullptr;
}

// The stack copy is wiped once the bytes have been copied into the kept keys.
std::shared_ptr<const IsolationKeys> draw_isolation_keys() {
  std::array<std::uint8_t, 32> raw{};
  fill_random_or_stop(raw);
  auto keys = keep_keys(raw);
  platform::wipe(raw);
  return keys;
}

std::shared_ptr<const IsolationKeys> make_isolation_keys(std::span<const std::uint8_t, 32> raw) {
  return keep_keys(raw);
}

// Written as a compact JSON array [cmd, callback, error, content_type]. The frame must produce the
// same bytes or the tag fails. Invalid UTF-8 in the command name is replaced instead of throwing.
std::string sealed_call_associated_data(std::string_view cmd, std::uint64_t callback,
                                        std::uint64_t error, std::string_view content_type) {
  Json header = Json::array({std::string(cmd), callback, error, std::string(content_type)});
  return header.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

bool read_base64_bytes(const Json& object, const char* key, std::vector<std::uint8_t>& out) {
  auto it = object.find(key);
  return it != object.end() && read_base64(*it, out);
}

bool known_content_type(std::string_view type) {
  return type == kJsonContentType || type == kBytesContentType;
}

// The arguments as the command gets them: raw bytes, or the JSON they claim to be. Sealed
// arguments come from the frame, so JSON that does not parse is the page's bad input (a lone
// surrogate, which the frame's JSON writer escapes but no UTF-8 text can hold): the call is
// answered with an error, not left without an answer.
void take_body(std::string_view type, std::span<const std::uint8_t> plain, OpenedCall& call) {
  // A bytes body is the plaintext copied as it is, with no parsing.
  if (type == kBytesContentType) {
    call.body = RawBody(plain.begin(), plain.end());
    return;
  }
  // Exceptions are off: a parse failure gives a discarded value, and then only body_error is set.
  Json body = Json::parse(plain.begin(), plain.end(), nullptr, false);
  if (body.is_discarded()) {
    call.body_error =
        "invalid args for command `" + call.cmd + "`: the arguments are not valid JSON";
    return;
  }
  call.body = std::move(body);
}

// A call's command name and both handler ids, as the frame wrote them; what is wrong, if
// anything.
std::optional<std::string> read_call_head(const Json& entry, std::string& cmd,
                                          std::uint64_t& callback, std::uint64_t& error) {
  // The command name must be a non-empty string. Handler ids must be non-negative integers, so 1.0
  // or -1 are rejected by read_id.
  auto name = entry.find("cmd");
  if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return "no command name";
  }
  cmd = name->get<std::string>();
  if (!read_id(entry, "callback", callback) || !read_id(entry, "error", error)) {
    return "no handler ids";
  }
  return std::nullopt;
}

Expected<OpenedCall> open_single(const IsolationKeys& keys, Json& parsed) {
  // Without a cipher state, this error comes before any complaint about the message itself.
  if (!prepare_isolation_cipher(keys)) return Error{std::string(kNoCipherState)};
  OpenedCall call;
  if (auto bad = read_call_head(parsed, call.cmd, call.callback, call.error)) return Error{*bad};

  // For a single call, the outer "payload" is an object that holds contentType, nonce and the
  // inner "payload" ciphertext.
  auto sealed = parsed.find("payload");
  if (sealed == parsed.end() || !sealed->is_object()) return Error{"not sealed"};
  auto content_type = sealed->find("contentType");
  if (content_type == sealed->end() || !content_type->is_string() ||
      sealed->find("nonce") == sealed->end() || sealed->find("payload") == sealed->end()) {
    return Error{"not sealed"};
  }
  const auto& type = content_type->get_ref<const std::string&>();
  // An unknown content type is rejected before any decryption is attempted.
  if (!known_content_type(type)) return Error{"unknown content type"};
  std::vector<std::uint8_t> nonce, cipher;
  if (!read_base64_bytes(*sealed, "nonce", nonce) || nonce.size() != kNonceBytes ||
      !read_base64_bytes(*sealed, "payload", cipher) || cipher.size() < kTagBytes) {
    return Error{"malformed seal"};
  }

  std::vector<std::uint8_t> plain;
  const std::string aad = sealed_call_associated_data(call.cmd, call.callback, call.error, type);
  if (!gcm_open(keys, nonce, cipher, aad, plain)) return Error{"the seal does not open"};
  take_body(type, plain, call);
  // take_body has already copied or parsed the plaintext, so this buffer is no longer needed.
  platform::wipe(plain);  // the arguments may hold a secret (a seed to wrap)
  auto options = parsed.find("options");
  // The options are moved out of the parsed message, which is why `parsed` is not const.
  if (options != parsed.end()) call.options = std::move(*options);
  return call;
}

Expected<OpenedBatch> open_batch(const IsolationKeys& keys, Json& parsed) {
  if (!prepare_isolation_cipher(keys)) return Error{std::string(kNoCipherState)};
  auto page = parsed.find("page");
  if (page == parsed.end() || !page->is_string() || page->get_ref<const std::string&>().empty()) {
    return Error{"no page token"};
  }
  auto calls = parsed.find("calls");
  if (calls == parsed.end() || !calls->is_array() || calls->empty()) return Error{"no calls"};

  std::vector<BatchCallHeader> headers;
  headers.reserve(calls->size());
  std::uint64_t total = 0;
  for (const Json& entry : *calls) {
    if (!entry.is_object()) return Error{"a call is not an object"};
    BatchCallHeader header;
    if (auto bad = read_call_head(entry, header.cmd, header.callback, header.error)) {
      return Error{*bad};
    }
    auto type = entry.find("contentType");
    if (type == entry.end() || !type->is_string()) return Error{"not sealed"};
    header.content_type = type->get<std::string>();
    if (!known_content_type(header.content_type)) return Error{"unknown content type"};
    // Each length is capped at kMaxPageMessageBytes, so one huge entry cannot carry the sum.
    if (!read_id(entry, "length", header.length) || header.length > kMaxPageMessageBytes) {
      return Error{"no argument length"};
    }
    total += header.length;
    headers.push_back(std::move(header));
  }

  std::vector<std::uint8_t> nonce, cipher;
  if (!read_base64_bytes(parsed, "nonce", nonce) || nonce.size() != kNonceBytes ||
      !read_base64_bytes(parsed, "payload", cipher) || cipher.size() < kTagBytes) {
    return Error{"malformed seal"};
  }
  // The plaintext must be exactly the sum of the lengths, which keeps every slice taken below
  // inside it. For example, lengths 3 and 5 need 8 + 16 = 24 ciphertext bytes.
  if (cipher.size() - kTagBytes != total) return Error{"the lengths do not cover the arguments"};

  std::vector<std::uint8_t> plain;
  // The page token and every header, lengths included, are bound in, so reordering, resizing or
  // renaming a call makes the tag fail.
  const std::string aad =
      sealed_batch_associated_data(page->get_ref<const std::string&>(), headers);
  if (!gcm_open(keys, nonce, cipher, aad, plain)) return Error{"the seal does not open"};

  OpenedBatch batch;
  batch.page = page->get<std::string>();
  batch.calls.reserve(headers.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    OpenedCall call;
    call.cmd = std::move(headers[i].cmd);
    call.callback = headers[i].callback;
    call.error = headers[i].error;
    const auto length = static_cast<std::size_t>(headers[i].length);
    // The slices follow one another in call order, each starting where the previous one ended.
    take_body(headers[i].content_type, std::span(plain).subspan(at, length), call);
    at += length;
    // Options are taken from the original entries by index; headers were built in the same order.
    auto options = (*calls)[i].find("options");
    if (options != (*calls)[i].end()) call.options = std::move(*options);
    batch.calls.push_back(std::move(call));
  }
  platform::wipe(plain);  // the arguments may hold a secret (a seed to wrap)
  return batch;
}

Expected<Json> parse_message(std::string_view message) {
  Json parsed = Json::parse(message, nullptr, false);
  // Anything that is not a JSON object, including valid arrays or numbers, is refused here.
  if (parsed.is_discarded() || !parsed.is_object()) return Error{"not a JSON object"};
  return parsed;
}

}  // namespace

std::string sealed_batch_associated_data(std::string_view page,
                                         std::span<const BatchCallHeader> calls) {
  Json list = Json::array();
  for (const auto& call : calls) {
    list.push_back(
        Json::array({call.cmd, call.callback, call.error, call.content_type, call.length}));
  }
  Json header = Json::array({std::string(page), std::move(list)});
  return header.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Expected<OpenedCall> open_sealed_call(const IsolationKeys& keys, std::string_view message) {
  auto parsed = parse_message(message);
  if (!parsed) return Error{parsed.error()};
  return open_single(keys, *parsed);
}

Expected<OpenedBatch> open_sealed_batch(const IsolationKeys& keys, std::string_view message) {
  auto parsed = parse_message(message);
  if (!parsed) return Error{parsed.error()};
  return open_batch(keys, *parsed);
}

Expected<OpenedBatch> open_page_message(const IsolationKeys& keys, std::string_view message) {
  auto parsed = parse_message(message);
  if (!parsed) return Error{parsed.error()};
  // A "calls" key marks a batch. Anything else is opened as one call and wrapped as a batch of
  // one, flagged `single`.
  if (parsed->contains("calls")) return open_batch(keys, *parsed);
  auto call = open_single(keys, *parsed);
  if (!call) return Error{call.error()};
  OpenedBatch single;
  single.single = true;
  single.calls.push_back(std::move(*call));
  return single;
}

SchemeResponse serve_isolation_page(const IsolationFrame& frame, std::string_view uri,
                                    std::string_view main_origin) {
  auto path = isolation_path(uri, frame.origin_name);
  // Only the index page is served, and only when the frame has keys to put into it.
  if (!path || *path != kIndexPath || !frame.keys) return not_found();
  auto stored = frame.assets.assets.find(std::string(kIndexPath));
  if (stored == frame.assets.assets.end()) return not_found();

  std::string page = decompress(stored->second);
  // A page that fails to decompress is answered as not found.
  if (page.empty()) return not_found();

  // Each response gets a fresh 16-byte nonce, sent as Base64 both in the page and in the
  // script-src policy.
  std::array<std::uint8_t, 16> nonce_bytes{};
  fill_random_or_stop(nonce_bytes);
  std::string nonce;
  platform::append_base64(nonce, nonce_bytes);

  // The key goes in as decimal byte values separated by commas inside brackets, the form of a
  // script array literal.
  std::string key_list = "[";
  for (std::size_t i = 0; i < frame.keys->raw.size(); ++i) {
    if (i > 0) key_list += ',';
    key_list += std::to_string(frame.keys->raw[i]);
  }
  key_list += ']';

  replace_all(page, kScriptNoncePlaceholder, nonce);
  // The main origin is escaped before insertion; the nonce and the key list contain only Base64 or
  // digits, commas and brackets.
  replace_all(page, kMainOriginPlaceholder, html_attribute_escape(main_origin));
  replace_all(page, kIsolationKeyPlaceholder, key_list);
  platform::wipe_text(key_list);

  // Scripts run only with this response's nonce or one of the page's listed hashes. Styles are
  // allowed only by the global hashes, or not at all when there are none.
  std::string csp = "default-src 'none'; frame-src 'none'; script-src 'nonce-" + nonce + "'";
  if (auto hashes = frame.assets.page_hashes.find(std::string(kIndexPath));
      hashes != frame.assets.page_hashes.end()) {
    for (const auto& hash : hashes->second) csp += " " + hash;
  }
  csp += "; style-src";
  if (frame.assets.global_hashes.empty()) csp += " 'none'";
  for (const auto& hash : frame.assets.global_hashes) csp += " " + hash;

  SchemeResponse response;
  response.status = 200;
  response.mime = "text/html";
  response.headers["Content-Security-Policy"] = std::move(csp);
  // The body holds the key bytes, and no-store keeps it out of caches.
  response.headers["Cache-Control"] = "no-store";
  response.headers["X-Content-Type-Options"] = "nosniff";
  response.body = std::move(page);
  return response;
}

}  // namespace casement
