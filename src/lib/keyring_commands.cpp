/*
 * Serves the page's seed commands against the platform credential store, under service kService
 * with an account of kSeedUserPrefix plus the user id. Each command goes through run_in_order,
 * which hands its body a CustodyCallPtr. The body reads its arguments, opens the entry and starts
 * a store, read or erase whose callback, built by answer_on_main, replies on the main thread.
 * Every early failure answers the call with an error before the body returns, so each path out of
 * a body has either answered or handed the call to a callback that answers.
 */
#include "lib/keyring_commands.hpp"

#include "secure_enclave/custody_queue.hpp"

#include <platform/credential_store.hpp>

#include <string>
#include <utility>

namespace quillmoor {
namespace {

constexpr char kService[] = "com.quillmoor.app";
// Joined with the user id to name the entry: user id "42" gives account "e2e-seed:42".
constexpr char kSeedUserPrefix[] = "e2e-seed:";
// The account used only by keyring_is_available's probe, never by the seed commands.
constexpr char kSentinelUser[] = "sentinel-check";

using Outcome = platform::CredentialResult::Outcome;

// Answers the call with an error text; each caller returns right after it.
void reject(const CustodyCallPtr& c, std::string text) {
  c->answer(casement::reply_error(std::move(text)));
}

// Reads "userId" (and, for a store, "envelopeJson") before any work; on failure the call has
// been answered.
std::optional<std::string> read_text(const CustodyCallPtr& c, const char* command,
                                     const char* key) {
  auto text = casement::read_command_arg<std::string>(c->call(), command, key);
  if (!text) {
    reject(c, text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

// The user id's entry; on failure the call has been answered.
std::optional<platform::CredentialEntry> open_seed_entry(const CustodyCallPtr& c,
                                                         const std::string& user_id) {
  auto entry = platform::open_credential_entry(kService, kSeedUserPrefix + user_id);
  if (auto* error = std::get_if<platform::CredentialError>(&entry)) {
    reject(c, "Keyring entry creation failed: " + platform::describe_credential_error(*error));
    return std::nullopt;
  }
  return std::move(std::get<platform::CredentialEntry>(entry));
}

// Carries the store's answer back to the main thread, where `answer` replies.
template <class F>
platform::CredentialDone answer_on_main(const CustodyCallPtr& c, F answer) {
  return [c, answer](platform::CredentialResult result) {
    // The result goes behind a shared pointer so the closure handed to on_main stays copyable
    // while the answer still takes the result by move.
    auto held = std::make_shared<platform::CredentialResult>(std::move(result));
    c->on_main([c, answer, held] { answer(c, std::move(*held)); });
  };
}

}  // namespace

void keyring_store_seed(casement::CommandCall call) {
  run_in_order(std::move(call), [](const CustodyCallPtr& c) {
    // Arguments are read in order: a missing userId answers and stops before envelopeJson is
    // looked at.
    auto user_id = read_text(c, "keyring_store_seed", "userId");
    if (!user_id) return;
    auto text = read_text(c, "keyring_store_seed", "envelopeJson");
    if (!text) return;
    auto entry = open_seed_entry(c, *user_id);
    if (!entry) return;
    // The envelope text is stored as given; on any outcome but Failed the callback answers null.
    platform::store_credential(
        *entry, *text, answer_on_main(c, [](const CustodyCallPtr& c, platform::CredentialResult r) {
          if (r.outcome == Outcome::Failed) {
            return reject(c,
                          "Keyring store failed: " + platform::describe_credential_error(r.error));
          }
          c->answer(casement::reply_json(casement::Json(nullptr)));
        }));
  });
}

void keyring_get_seed(casement::CommandCall call) {
  run_in_order(std::move(call), [](const CustodyCallPtr& c) {
    auto user_id = read_text(c, "keyring_get_seed", "userId");
    if (!user_id) return;
    auto entry = open_seed_entry(c, *user_id);
    if (!entry) return;
    platform::read_credential(
        *entry, answer_on_main(c, [](const CustodyCallPtr& c, platform::CredentialResult r) {
          if (r.outcome == Outcome::Failed) {
            return reject(c, "Keyring get failed: " + platform::describe_credential_error(r.error));
          }
          // Any outcome other than Failed or Ok answers null instead of an error, so the page can
          // tell a missing seed from a failure.
          c->answer(casement::reply_json(r.outcome == Outcome::Ok ? casement::Json(r.text)
                                                                  : casement::Json(nullptr)));
        }));
  });
}

void keyring_delete_seed(casement::CommandCall call) {
  run_in_order(std::move(call), [](const CustodyCallPtr& c) {
    auto user_id = read_text(c, "keyring_delete_seed", "userId");
    if (!user_id) return;
    auto entry = open_seed_entry(c, *user_id);
    if (!entry) return;
    platform::erase_credential(*entry, answer_on_main(c, [](const CustodyCallPtr& c,
                                                            platform::CredentialResult r) {
      // Only Failed is an error; every other outcome answers null.
      if (r.outcome == Outcome::Failed) {
        return reject(c, "Keyring delete failed: " + platform::describe_credential_error(r.error));
      }
      c->answer(casement::reply_json(casement::Json(nullptr)));
    }));
  });
}

void keyring_is_available(casement::CommandCall call) {
  run_in_order(std::move(call), [](const CustodyCallPtr& c) {
    auto entry = platform::open_credential_entry(kService, kSentinelUser);
    // An entry that cannot be opened counts as no store at all: false is answered at once, with no
    // callback.
    if (!std::holds_alternative<platform::CredentialEntry>(entry)) {
      return c->answer(casement::reply_json(casement::Json(false)));
    }
    // Reads only: the probe never creates the sentinel entry.
    platform::read_credential(
        std::get<platform::CredentialEntry>(entry),
        answer_on_main(c, [](const CustodyCallPtr& c, platform::CredentialResult r) {
          // Any outcome other than Failed answers true.
          c->answer(casement::reply_json(casement::Json(r.outcome != Outcome::Failed)));
        }));
  });
}

}  // namespace quillmoor
