#include "secure_enclave/seed_envelope.hpp"

#include "secure_enclave/custody_queue.hpp"

#include <casement/fatal.hpp>
#include <platform/aead.hpp>
#include <platform/base64.hpp>
#include <platform/data_protection.hpp>
#include <platform/utf16.hpp>
#include <platform/utf8.hpp>

#include <array>
#include <memory>

namespace quillmoor {
namespace {

constexpr std::size_t kSeedSize = 32;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The description is stored, never compared; text that is not UTF-8 (which the page cannot
// send) is described with replacement characters.
std::u16string description_of(const std::string& user_id) {
  if (auto units = platform::to_utf16_units(user_id)) return *units;
  return *platform::to_utf16_units(platform::utf8_lossy(user_id));
}

// Wipes the text of argument `key` in the call's body, where it holds a secret.
void wipe_argument(casement::CommandCall& call, const char* key) {
  auto* body = std::get_if<casement::Json>(&call.body);
  if (body == nullptr || !body->is_object()) return;
  auto it = body->find(key);
  if (it != body->end() && it->is_string()) platform::wipe_text(it->get_ref<std::string&>());
}

// The seed's text in the call's body is wiped however the command ends.
struct SeedTextWipe {
  casement::CommandCall& call;
  ~SeedTextWipe() { wipe_argument(call, "seedB64"); }
};

// What outlives the keyring's answer in se_wrap_seed.
struct WrapState {
  platform::SecretBytes key;
  std::vector<std::uint8_t> sealed;
  std::array<std::uint8_t, platform::kAeadNonceSize> nonce{};
};

}  // namespace

std::variant<std::string, std::string> serialize_wrapped_seed(const WrappedSeed& envelope) {
  try {
    casement::OrderedJson object = casement::OrderedJson::object();
    object["ephemeral_pub_b64"] = envelope.ephemeral_pub_b64;
    object["wrapped_seed_b64"] = envelope.wrapped_seed_b64;
    object["nonce_b64"] = envelope.nonce_b64;
    std::string out;
    out.reserve(128);
    out += object.dump();
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
  } catch (const std::exception& e) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, e.what());
  }
}

void se_wrap_seed(casement::CommandCall call) {
  se_wrap_seed_with(std::move(call), platform::fill_random_bytes);
}

void se_wrap_seed_with(casement::CommandCall call, RandomSource random) {
  run_in_order(std::move(call), [random](const CustodyCallPtr& c) {
    const SeedTextWipe wipe_seed_text{c->call()};
    auto reject = [&c](std::string text) { c->answer(casement::reply_error(std::move(text))); };
    auto user_id = casement::read_command_arg<std::string>(c->call(), "se_wrap_seed", "userId");
    if (!user_id) return reject(user_id.error());
    auto seed_b64 = casement::read_command_arg<std::string>(c->call(), "se_wrap_seed", "seedB64");
    if (!seed_b64) return reject(seed_b64.error());

    auto decoded = decode_base64_arg(*seed_b64, "Invalid seed base64: ");
    platform::wipe_text(*seed_b64);
    if (auto* text = std::get_if<std::string>(&decoded)) return reject(std::move(*text));
    platform::SecretBytes seed =
        platform::SecretBytes::adopt(std::get<std::vector<std::uint8_t>>(decoded));
    if (seed.size() != kSeedSize) return reject("Seed must be exactly 32 bytes");

    auto state = std::make_shared<WrapState>();
    state->key = platform::SecretBytes(platform::kAeadKeySize);
    if (auto error = random(state->key.span())) return reject("RNG failed: " + error->message());
    if (auto error = random(state->nonce)) {
      casement::abort_with_message("Failed to generate random nonce: " + error->message());
    }

    state->sealed.reserve(kSeedSize + platform::kAeadTagSize);
    state->sealed.assign(seed.data(), seed.data() + seed.size());
    seed.clear();
    if (auto error = platform::seal_xchacha20_poly1305(state->key.span(), state->nonce,
                                                       state->sealed, bytes_of(*user_id))) {
      platform::wipe(state->sealed);
      return reject("Encryption failed: " + error->message());
    }

    platform::protect_data(
        platform::SecretBytes(state->key.span()), description_of(*user_id),
        [c, state](std::optional<std::vector<std::uint8_t>> blob) {
          c->on_main([c, state, blob = std::move(blob)] {
            state->key.clear();
            if (!blob) return c->answer(casement::reply_error("CryptProtectData failed"));
            WrappedSeed envelope;
            envelope.ephemeral_pub_b64 = platform::encode_base64(*blob);
            envelope.wrapped_seed_b64 = platform::encode_base64(state->sealed);
            envelope.nonce_b64 = platform::encode_base64(state->nonce);
            auto written = serialize_wrapped_seed(envelope);
            if (written.index() == 1) {
              return c->answer(
                  casement::reply_error("JSON serialize failed: " + std::get<1>(written)));
            }
            c->answer(casement::reply_json(casement::Json(std::get<0>(written))));
          });
        });
  });
}

void se_unwrap_seed(casement::CommandCall call) {
  run_in_order(std::move(call), [](const CustodyCallPtr& c) {
    auto read = read_unwrap_input(c->call());
    if (auto* text = std::get_if<std::string>(&read)) {
      return c->answer(casement::reply_error(std::move(*text)));
    }
    auto in = std::make_shared<UnwrapInput>(std::move(std::get<UnwrapInput>(read)));
    std::vector<std::uint8_t> blob = std::move(in->protected_key);
    platform::unprotect_data(std::move(blob), [c, in](std::optional<platform::SecretBytes> key) {
      auto held = std::make_shared<std::optional<platform::SecretBytes>>(std::move(key));
      c->on_main([c, in, held] {
        std::optional<platform::SecretBytes>& key = *held;
        if (!key) return c->answer(casement::reply_error("CryptUnprotectData failed"));
        if (key->size() != platform::kAeadKeySize) {
          key->clear();
          return c->answer(casement::reply_error("DPAPI returned invalid key length"));
        }
        std::optional<platform::SecretBytes> seed = platform::open_xchacha20_poly1305(
            key->span(), in->nonce, in->sealed_seed, bytes_of(in->user_id));
        key->clear();
        if (!seed) {
          return c->answer(
              casement::reply_error("Decryption failed: " + platform::CipherError{}.message()));
        }
        // The seed's Base64 text is written as the JSON string itself (Base64 needs no
        // escapes), so no copy is left behind unwiped.
        std::string text = platform::encode_base64(seed->span());
        std::string json;
        json.reserve(text.size() + 2);
        json.append(1, '"').append(text).append(1, '"');
        platform::wipe_text(text);
        casement::Reply reply = casement::reply_raw_json(std::move(json));
        reply.secret = true;
        c->answer(std::move(reply));
      });
    });
  });
}

}  // namespace quillmoor
