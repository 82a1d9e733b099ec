// The isolation frame's native side: the run-time key, serving the isolation page, and
// opening the calls that the frame sealed.
#pragma once

#include "casement/backend.hpp"
#include "casement/context.hpp"
#include "casement/ipc.hpp"
#include "casement/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_cipher_ctx_st;

namespace casement {

// The style rule with which the main page hides the isolation frame. The build hashes this
// exact text for the content-security policy, so it is kept in one place.
inline constexpr std::string_view kIsolationFrameStyle =
    "iframe[data-casement-isolation]{display:none !important}";

// Placeholders of the isolation page. The build puts the shell's head script in place of
// kIsolationScriptPlaceholder; the others are filled each time the page is served.
inline constexpr std::string_view kIsolationScriptPlaceholder = "__CASEMENT_ISOLATION_SCRIPT__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__CASEMENT_SCRIPT_NONCE__";
inline constexpr std::string_view kMainOriginPlaceholder = "__CASEMENT_MAIN_ORIGIN__";
inline constexpr std::string_view kIsolationKeyPlaceholder = "__CASEMENT_ISOLATION_KEY__";

// Content types of the sealed arguments.
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBytesContentType = "application/octet-stream";

// The raw key and the AES-256-GCM state prepared from it (key schedule done once). The
// state is a template: every opening works on a copy, so one key serves any thread. It is
// made once, by the first opening or by `prepare_isolation_cipher`: readying the cipher loads
// the crypto library itself, its configuration and providers, which start-up should not
// wait for.
struct IsolationKeys {
  std::array<std::uint8_t, 32> raw{};
  mutable std::once_flag prepare_once;
  mutable evp_cipher_ctx_st* prepared = nullptr;
  mutable std::string problem;  // why there is no state, once a preparation has failed
};

// Readies the cipher state now, if no opening has yet; safe on any thread. False when the
// crypto library cannot make it: every opening is then refused with kNoCipherState.
bool prepare_isolation_cipher(const IsolationKeys& keys);
inline constexpr std::string_view kNoCipherState =
    "the isolation cipher state could not be prepared";

// Draws the 32-byte key from the OS generator.
std::shared_ptr<const IsolationKeys> draw_isolation_keys();
// The same for a given key (tests, and whoever needs a known key).
std::shared_ptr<const IsolationKeys> make_isolation_keys(std::span<const std::uint8_t, 32> raw);

struct OpenedCall {
  std::string cmd;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  CallBody body;
  Json options;
  // Set when the seal opened but its JSON arguments do not parse (a page's lone surrogate
  // escape, say): the call is answered with this rejection instead of being dispatched.
  std::optional<std::string> body_error;
};

// The associated data a seal carries: the compact JSON text of [cmd, callback, error,
// contentType]. It binds the command name and handler ids to the sealed arguments, so a
// seal made for one command does not open under another.
std::string sealed_call_associated_data(std::string_view cmd, std::uint64_t callback,
                                        std::uint64_t error, std::string_view content_type);

// Opens one sealed call (the JSON text the frame posted); an error when it does not open.
Expected<OpenedCall> open_sealed_call(const IsolationKeys& keys, std::string_view message);

// Calls that left the frame together, under one seal. The page's text is
//   {"page": P, "calls": [{"cmd", "callback", "error", "contentType", "length"[, "options"]}],
//    "nonce": Base64, "payload": Base64}
// where the ciphertext holds every call's arguments one after another, `length` bytes each.
// The associated data is the compact JSON text of [P, [[cmd, callback, error, contentType,
// length], ...]]: the seal covers the page's token, every call's name, ids and arguments and
// their order, so no call can be swapped, dropped, added or moved. The batch opens whole or
// not at all.
struct OpenedBatch {
  std::string page;  // the page's own token: its late answers are kept under it
  std::vector<OpenedCall> calls;
  bool single = false;  // the message was one call in the single form (no page token)
};

struct BatchCallHeader {
  std::string cmd;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  std::string content_type;
  std::uint64_t length = 0;
};

std::string sealed_batch_associated_data(std::string_view page,
                                         std::span<const BatchCallHeader> calls);

Expected<OpenedBatch> open_sealed_batch(const IsolationKeys& keys, std::string_view message);

// Opens a page message of either form, parsing it once: a batch when it has "calls", else a
// single call (then `single` is set).
Expected<OpenedBatch> open_page_message(const IsolationKeys& keys, std::string_view message);

// Serves "<scheme>://<origin_name>/index.html" (anything else is 404) for the main page
// whose origin is `main_origin`.
SchemeResponse serve_isolation_page(const IsolationFrame& frame, std::string_view uri,
                                    std::string_view main_origin);

}  // namespace casement
