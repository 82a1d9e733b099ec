// The seed custody commands against a real gnome-keyring daemon on a private session bus.
#include "lib/dispatcher.hpp"
#include "secure_enclave/seed_envelope.hpp"
#include "support/command_fixture.hpp"
#include "support/keyring_fixture.hpp"

#include <casement/app.hpp>
#include <platform/base64.hpp>
#include <platform/data_protection.hpp>
#include <platform/keyring.hpp>
#include <platform/utf16.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using casement::Json;
using testing::HeadlessApp;
using testing::KeyringDaemon;

// Seeds come from one static generator with a fixed start value, so every run draws the same
// sequence while each call still yields new bytes. The size is in bytes: 32 bytes encode to 44
// base64 characters ending in one '='.
std::string random_seed_b64(std::size_t size = 32) {
  static std::mt19937 rng(7);
  std::vector<std::uint8_t> seed(size);
  for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
  return platform::encode_base64(seed);
}

// Writes a credential item with any bytes, as another program could.
platform::keyring::Status store_raw_credential(const std::string& user,
                                               std::vector<std::uint8_t> blob) {
  // Uses the schema name and the service, user and target attributes that keyring_get_seed finds,
  // as the availability test below relies on. The target is the user text followed by
  // ".com.quillmoor.app".
  const platform::keyring::Schema schema{"com.quillmoor.app.Credential",
                                         {"service", "user", "target"}};
  // The store answers through a callback, and the promise turns that into a blocking call. The
  // lambda captures by reference, which holds only because get() waits before this function
  // returns.
  std::promise<platform::keyring::Status> stored;
  platform::keyring::store(
      schema,
      {{"service", "com.quillmoor.app"}, {"user", user}, {"target", user + ".com.quillmoor.app"}},
      "raw", platform::SecretBytes::adopt(blob),
      [&](platform::keyring::Result r) { stored.set_value(r.status); });
  return stored.get_future().get();
}

// One envelope as se_wrap_seed returns it, with its three base64 fields pulled out to build unwrap
// arguments.
struct Envelope {
  std::string text;  // the compact JSON text the page receives
  // pub is the base64 of a protected key blob: it decodes to bytes that unwrap hands to
  // unprotection. wrapped is the sealed seed and nonce the 24-byte nonce, both base64.
  std::string pub, wrapped, nonce;
};

// Each test gets its own keyring daemon over a fresh folder and a new headless app. The whole
// suite shares one private session bus.
class SeedCustody : public ::testing::Test {
 protected:
  // Runs once before any test. The bus switch must come before any daemon starts, and the 4 s
  // operation time-out bounds the frozen-daemon case further down.
  static void SetUpTestSuite() {
    testing::use_private_session_bus();
    platform::keyring::set_operation_timeout(4s);
  }

  // The daemon needs the folder, and the app is created last, once the daemon is running.
  void SetUp() override {
    home_ = testing::fresh_folder("keyring");
    daemon_.emplace(home_, testing::kKeyringPassword);
    app_.emplace();
  }

  // Undoes SetUp in reverse: the app, then the daemon, then the folder the daemon used.
  void TearDown() override {
    app_.reset();
    daemon_.reset();
    std::filesystem::remove_all(home_);
  }

  // Sends one command and waits for its reply. An unanswered call is recorded as a test failure
  // and turned into an error reply, so callers keep comparing texts instead of reading an empty
  // optional.
  casement::Reply call(const std::string& name, casement::CallBody body = Json::object()) {
    std::optional<casement::Reply> reply = app_->call(name, std::move(body));
    if (!reply) {
      ADD_FAILURE() << name << " was not answered in time";
      return casement::reply_error("no answer");
    }
    return *reply;
  }

  // The success value, as JSON.
  Json value(const std::string& name, Json body = Json::object()) {
    // On a refusal the test fails and null JSON comes back, so the caller's comparison fails too
    // instead of parsing error text.
    casement::Reply reply = call(name, std::move(body));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? Json::parse(reply.text) : Json();
  }

  // The rejection text.
  std::string rejection(const std::string& name, Json body = Json::object()) {
    // Returns the text even when the call succeeded, after flagging that success, so the caller's
    // own comparison shows what came back.
    casement::Reply reply = call(name, std::move(body));
    EXPECT_FALSE(reply.ok) << name << " succeeded: " << reply.text;
    return reply.text;
  }

  Envelope wrap(const std::string& user_id, const std::string& seed_b64) {
    Envelope e;
    // The command's value is a JSON string whose content is itself compact JSON, so it is parsed a
    // second time. A missing field becomes an empty string.
    e.text = value("se_wrap_seed", {{"userId", user_id}, {"seedB64", seed_b64}}).get<std::string>();
    Json object = Json::parse(e.text);
    e.pub = object.value("ephemeral_pub_b64", "");
    e.wrapped = object.value("wrapped_seed_b64", "");
    e.nonce = object.value("nonce_b64", "");
    return e;
  }

  // Builds the four arguments of se_unwrap_seed from an envelope. Tests replace single keys of it
  // to reach each refusal.
  static Json unwrap_args(const std::string& user_id, const Envelope& e) {
    return {{"userId", user_id},
            {"ephemeralPubB64", e.pub},
            {"wrappedSeedB64", e.wrapped},
            {"nonceB64", e.nonce}};
  }

  // Starts the new daemon on the same folder, so stored items survive. Passing no password leaves
  // the login keyring locked, as the locked case below uses.
  void restart_daemon(std::optional<std::string> password = testing::kKeyringPassword) {
    daemon_->stop();
    daemon_.emplace(home_, password);
  }

  // The folder holding the keyring files, reused across restarts within one test.
  std::filesystem::path home_;
  // Optionals let a test stop, replace or drop the daemon and the app in the middle of a test.
  std::optional<KeyringDaemon> daemon_;
  std::optional<HeadlessApp> app_;
};

TEST_F(SeedCustody, WrapAndUnwrapRoundTrip) {
  const std::string seed = random_seed_b64();
  Envelope e = wrap("alice", seed);
  // The envelope text is checked byte for byte: compact, with exactly these three keys in this
  // order.
  EXPECT_EQ(e.text, "{\"ephemeral_pub_b64\":\"" + e.pub + "\",\"wrapped_seed_b64\":\"" + e.wrapped +
                        "\",\"nonce_b64\":\"" + e.nonce + "\"}");
  // 64 base64 characters with no padding are 48 bytes, 16 more than the 32-byte seed. 32
  // characters are 24 bytes, the nonce size unwrap demands.
  EXPECT_EQ(e.wrapped.size(), 64u);
  EXPECT_EQ(e.nonce.size(), 32u);
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args("alice", e)), seed);

  // A second wrap of the same seed shares nothing with the first, and opens just as well.
  Envelope again = wrap("alice", seed);
  // Every part differs on a second wrap, so the protected key and the nonce are drawn fresh per
  // call and are not derived from the seed or the user.
  EXPECT_NE(again.pub, e.pub);
  EXPECT_NE(again.wrapped, e.wrapped);
  EXPECT_NE(again.nonce, e.nonce);
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args("alice", again)), seed);

  // The user id binds the envelope; the empty one too.
  EXPECT_EQ(rejection("se_unwrap_seed", unwrap_args("bob", e)), "Decryption failed: AEAD error");
  Envelope empty = wrap("", seed);
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args("", empty)), seed);
  EXPECT_EQ(rejection("se_unwrap_seed", unwrap_args("alice", empty)),
            "Decryption failed: AEAD error");

  // User ids beyond the BMP and with zero characters are bytes like any other.
  const std::string odd = std::string("\xF0\x9F\x94\x91 k\0y", 9);
  Envelope e2 = wrap(odd, seed);
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args(odd, e2)), seed);
}

TEST_F(SeedCustody, WrapRefusalsDrawNothingAndWriteNothing) {
  const std::string seed = random_seed_b64();
  // A 32-byte seed encodes to 44 characters ending in '='. Keeping 43 drops that pad, which must
  // fail as a padding error, not a length error.
  const std::string no_pad = seed.substr(0, 43);
  // The newline lands at index 20, which is why the expected text names symbol 10 at offset 20.
  const std::string with_break = seed.substr(0, 20) + "\n" + seed.substr(20);
  // The size refusals use valid base64 of 31, 33 and 0 bytes, and ten million 'A's that decode
  // cleanly to far too many bytes. The other cases fail in base64 decoding or in argument reading,
  // whose texts name both key and command.
  const std::pair<Json, std::string> cases[] = {
      {{{"userId", "u"}, {"seedB64", random_seed_b64(31)}}, "Seed must be exactly 32 bytes"},
      {{{"userId", "u"}, {"seedB64", random_seed_b64(33)}}, "Seed must be exactly 32 bytes"},
      {{{"userId", "u"}, {"seedB64", ""}}, "Seed must be exactly 32 bytes"},
      {{{"userId", "u"}, {"seedB64", std::string(10'000'000, 'A')}},
       "Seed must be exactly 32 bytes"},
      {{{"userId", "u"}, {"seedB64", no_pad}}, "Invalid seed base64: Invalid padding"},
      {{{"userId", "u"}, {"seedB64", with_break}},
       "Invalid seed base64: Invalid symbol 10, offset 20."},
      {{{"userId", "u"}, {"seedB64", seed.substr(0, 10) + std::string(1, '\0') + seed.substr(11)}},
       "Invalid seed base64: Invalid symbol 0, offset 10."},
      {{{"seedB64", seed}},
       "invalid args `userId` for command `se_wrap_seed`: command se_wrap_seed missing required "
       "key userId"},
      {{{"userId", 5}, {"seedB64", seed}},
       "invalid args `userId` for command `se_wrap_seed`: invalid type: integer `5`, expected a "
       "string"},
      {{{"userId", "u"}, {"seedB64", nullptr}},
       "invalid args `seedB64` for command `se_wrap_seed`: invalid type: null, expected a string"},
      {{{"userId", "u"}, {"seedB64", Json::array({seed})}},
       "invalid args `seedB64` for command `se_wrap_seed`: invalid type: sequence, expected a "
       "string"},
  };
  // The counting source passes each draw through to the real random filler. A count of zero at the
  // end shows that every refusal came before any random draw.
  int draws = 0;
  RandomSource counting = [&draws](std::span<std::uint8_t> out) {
    ++draws;
    return platform::fill_random_bytes(out);
  };
  for (const auto& [body, text] : cases) {
    auto sink = std::make_shared<testing::ReplySink>();
    (void)casement::call_on_main_thread(app_->app(), [&, body = body] {
      se_wrap_seed_with(testing::make_call("se_wrap_seed", body, sink, app_->app()), counting);
    });
    std::optional<casement::Reply> reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, text) << body.dump().substr(0, 80);
  }
  EXPECT_EQ(draws, 0);
  // A null body, not an object, is refused at the first argument, userId. A find() of 0 checks
  // only the prefix.
  EXPECT_EQ(rejection("se_wrap_seed", Json()).find("invalid args `userId`"), 0u);
  // The keyring stays empty, without even the master key item counted among the two items further
  // down.
  EXPECT_TRUE(testing::list_keyring_items().empty());
}

TEST_F(SeedCustody, UnwrapRefusalsInStepOrder) {
  const std::string seed = random_seed_b64();
  Envelope e = wrap("alice", seed);
  // Copies the good arguments and replaces one key, so each case holds a single fault.
  auto with = [&](const char* key, Json v) {
    Json args = unwrap_args("alice", e);
    args[key] = std::move(v);
    return args;
  };
  std::vector<std::uint8_t> sealed = std::get<0>(platform::decode_base64(e.wrapped));
  // One flipped bit inside the sealed seed must fail as an AEAD error, not as a format error.
  sealed[5] ^= 0x01;
  std::vector<std::uint8_t> blob = std::get<0>(platform::decode_base64(e.pub));
  std::vector<std::uint8_t> damaged = blob;
  // The protected blob is damaged three ways: one bit near its end flipped, byte 7 changed, and
  // cut to its first 30 bytes. All three must fail in unprotection.
  damaged[damaged.size() - 3] ^= 0x80;
  std::vector<std::uint8_t> foreign_id = blob;
  foreign_id[7] ^= 0x01;
  std::vector<std::uint8_t> short_blob(blob.begin(), blob.begin() + 30);
  // Both the protected key and the nonce are bad here. The expected text names the key, so the key
  // is decoded before the nonce.
  Json both_bad = with("ephemeralPubB64", "AB=C");
  both_bad["nonceB64"] = "!";
  Json user_and_nonce_absent = unwrap_args("alice", e);
  user_and_nonce_absent.erase("userId");
  user_and_nonce_absent.erase("nonceB64");

  // The texts are prefixes: the first ends at ': ' because the detail after it depends on the cut.
  // "AAAA=" fails at offset 4, its '='. A 15-byte sealed seed fails as AEAD, with no length check
  // of its own. A random 24-byte nonce is well formed but wrong.
  const std::pair<Json, std::string> cases[] = {
      {with("ephemeralPubB64", e.pub.substr(1)), "Invalid protected key base64: "},
      {both_bad, "Invalid protected key base64: Invalid symbol 61, offset 2."},
      {with("wrappedSeedB64", e.wrapped + "\n"),
       "Invalid wrapped seed base64: Invalid symbol 10, offset 64."},
      {with("nonceB64", "AAAA="), "Invalid nonce base64: Invalid symbol 61, offset 4."},
      {with("nonceB64", random_seed_b64(12)), "Nonce must be 24 bytes, got 12"},
      {with("nonceB64", ""), "Nonce must be 24 bytes, got 0"},
      {with("wrappedSeedB64", platform::encode_base64(sealed)), "Decryption failed: AEAD error"},
      {with("wrappedSeedB64", random_seed_b64(15)), "Decryption failed: AEAD error"},
      {with("nonceB64", random_seed_b64(24)), "Decryption failed: AEAD error"},
      {with("ephemeralPubB64", platform::encode_base64(damaged)), "CryptUnprotectData failed"},
      {with("ephemeralPubB64", platform::encode_base64(foreign_id)), "CryptUnprotectData failed"},
      {with("ephemeralPubB64", platform::encode_base64(short_blob)), "CryptUnprotectData failed"},
      {with("ephemeralPubB64", ""), "CryptUnprotectData failed"},
      {with("ephemeralPubB64", random_seed_b64(200)), "CryptUnprotectData failed"},
      {user_and_nonce_absent,
       "invalid args `userId` for command `se_unwrap_seed`: command se_unwrap_seed missing "
       "required key userId"},
      {with("nonceB64", false),
       "invalid args `nonceB64` for command `se_unwrap_seed`: invalid type: boolean `false`, "
       "expected a string"},
  };
  for (const auto& [body, text] : cases) {
    std::string got = rejection("se_unwrap_seed", body);
    // Compares only the leading text, so extra detail in a refusal does not break a case. The dump
    // names the body that failed.
    EXPECT_EQ(got.substr(0, text.size()), text) << body.dump();
  }
  // A raw bytes payload in place of a JSON object is refused while reading the first key, userId.
  casement::Reply raw = call("se_unwrap_seed", casement::RawBody{1, 2, 3});
  EXPECT_EQ(raw.text,
            "invalid args `userId` for command `se_unwrap_seed`: command se_unwrap_seed expected "
            "a value for key userId but the IPC call used a bytes payload");
  // Nothing of this harmed the envelope.
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args("alice", e)), seed);
}

TEST_F(SeedCustody, ProtectedKeyOfTheWrongLength) {
  // Protects a 16-byte secret under the same "alice" text that unwrap uses. Unprotecting it for
  // alice therefore succeeds, and only the key-length check that follows refuses it.
  std::promise<std::optional<std::vector<std::uint8_t>>> made;
  platform::protect_data(platform::SecretBytes(16), u"alice",
                         [&made](auto blob) { made.set_value(std::move(blob)); });
  std::optional<std::vector<std::uint8_t>> blob = made.get_future().get();
  ASSERT_TRUE(blob);
  Envelope e = wrap("alice", random_seed_b64());
  e.pub = platform::encode_base64(*blob);
  EXPECT_EQ(rejection("se_unwrap_seed", unwrap_args("alice", e)),
            "DPAPI returned invalid key length");
}

TEST_F(SeedCustody, EnvelopeOpensAfterKeyringRestartAndNotOnAnotherKeyring) {
  const std::string seed = random_seed_b64();
  Envelope e = wrap("alice", seed);
  // keyring_store_seed answers null on success.
  EXPECT_EQ(value("keyring_store_seed", {{"userId", "alice"}, {"envelopeJson", e.text}}), nullptr);

  // The daemon restarts over the same folder and the app is rebuilt, so the envelope can only come
  // back from the keyring.
  restart_daemon();
  app_.emplace();  // and a fresh program state
  Json stored = value("keyring_get_seed", {{"userId", "alice"}});
  // ASSERT, because the lines below read string fields from the stored value.
  ASSERT_EQ(stored, e.text);
  Json object = Json::parse(stored.get<std::string>());
  Envelope back;
  back.text = stored.get<std::string>();
  back.pub = object["ephemeral_pub_b64"].get<std::string>();
  back.wrapped = object["wrapped_seed_b64"].get<std::string>();
  back.nonce = object["nonce_b64"].get<std::string>();
  EXPECT_EQ(value("se_unwrap_seed", unwrap_args("alice", back)), seed);

  // Another user's keyring (or one that was reset) holds another master key.
  daemon_->stop();
  // A daemon over an empty folder has none of the first keyring's items. Unprotecting fails there,
  // and the stored entry reads as null.
  const std::filesystem::path other = testing::fresh_folder("keyring-other");
  daemon_.emplace(other, testing::kKeyringPassword);
  EXPECT_EQ(rejection("se_unwrap_seed", unwrap_args("alice", back)), "CryptUnprotectData failed");
  EXPECT_EQ(value("keyring_get_seed", {{"userId", "alice"}}), nullptr);
  // This daemon is dropped before its folder is deleted. TearDown then finds daemon_ empty and
  // removes home_.
  daemon_.reset();
  std::filesystem::remove_all(other);
}

TEST_F(SeedCustody, CredentialStoreEntries) {
  // Store and delete answer null. get answers the stored text, or null when nothing is stored.
  auto store = [&](const std::string& user, const std::string& text) {
    return value("keyring_store_seed", {{"userId", user}, {"envelopeJson", text}});
  };
  auto get = [&](const std::string& user) { return value("keyring_get_seed", {{"userId", user}}); };
  auto del = [&](const std::string& user) {
    return value("keyring_delete_seed", {{"userId", user}});
  };
  EXPECT_EQ(get("never"), nullptr);

  EXPECT_EQ(store("a", "first"), nullptr);
  // A second store for the same id replaces the first.
  EXPECT_EQ(store("a", "second"), nullptr);
  EXPECT_EQ(store("b", "other"), nullptr);
  EXPECT_EQ(get("a"), "second");
  EXPECT_EQ(del("a"), nullptr);
  // Deleting an absent entry still succeeds with null.
  EXPECT_EQ(del("a"), nullptr);
  EXPECT_EQ(get("a"), nullptr);
  EXPECT_EQ(get("b"), "other");
  // User ids are taken as they are: no folding, no trimming.
  EXPECT_EQ(get("B"), nullptr);
  EXPECT_EQ(get("b "), nullptr);
  // Storing replaced: one item per target.
  EXPECT_EQ(store("b", "third"), nullptr);
  // Counts items for id b by their target attribute: "e2e-seed:" plus the id plus the service
  // suffix. After two stores, exactly one such item must remain.
  std::size_t b_items = 0;
  for (const auto& item : testing::list_keyring_items()) {
    for (const auto& [k, v] : item.attributes)
      b_items += (k == "target" && v == "e2e-seed:b.com.quillmoor.app");
  }
  EXPECT_EQ(b_items, 1u);

  // Text beyond the BMP, zero characters and the empty text come back unchanged.
  const std::string astral = "\xF0\x9F\x94\x91\xF0\x90\x80\x80 \xE2\x82\xAC";
  // Comparing bytes shows the text passes through the keyring's UTF-16 encoding unchanged.
  EXPECT_EQ(store("c", astral), nullptr);
  EXPECT_EQ(get("c"), astral);
  // The explicit length 4 keeps both zero bytes.
  const std::string zeros("a\0b\0", 4);
  EXPECT_EQ(store("c", zeros), nullptr);
  EXPECT_EQ(get("c"), zeros);
  // An empty text is stored and read back as "", not as null.
  EXPECT_EQ(store("c", ""), nullptr);
  EXPECT_EQ(get("c"), "");
}

TEST_F(SeedCustody, LengthLimits) {
  // The user attribute holds "e2e-seed:" plus the id, as the raw item found under id "s" below
  // shows. 504 bytes give 513 and fit, while 505 give 514 and exceed the limit. id505 has only 504
  // characters, so the limit counts bytes.
  const std::string id504(504, 'x');
  const std::string id505 = std::string(503, 'x') + "\xC3\xA9";  // 505 bytes, 504 characters
  EXPECT_EQ(value("keyring_store_seed", {{"userId", id504}, {"envelopeJson", "t"}}), nullptr);
  EXPECT_EQ(value("keyring_get_seed", {{"userId", id504}}), "t");
  const std::string user_text =
      "Keyring entry creation failed: Attribute 'user' is longer than platform limit of 513 chars";
  // Store, get and delete all build the entry the same way, so all three fail with the same text.
  EXPECT_EQ(rejection("keyring_store_seed", {{"userId", id505}, {"envelopeJson", "t"}}), user_text);
  EXPECT_EQ(rejection("keyring_get_seed", {{"userId", id505}}), user_text);
  EXPECT_EQ(rejection("keyring_delete_seed", {{"userId", id505}}), user_text);
  // Ten million bytes fail with the same text, through the same path.
  EXPECT_EQ(rejection("keyring_get_seed", {{"userId", std::string(10'000'000, 'u')}}), user_text);
  // Both arguments are read before the entry is made.
  EXPECT_EQ(rejection("keyring_store_seed", {{"userId", id505}}),
            "invalid args `envelopeJson` for command `keyring_store_seed`: command "
            "keyring_store_seed missing required key envelopeJson");

  // 1280 code units, a quarter of them in surrogate pairs.
  std::string units1280;
  // 160 four-byte characters take two UTF-16 units each, 320 units. With 960 single-unit 'e's that
  // makes 1280 units.
  for (int i = 0; i < 160; ++i) units1280 += "\xF0\x9F\x98\x80";  // 2 units each
  units1280 += std::string(960, 'e');
  EXPECT_EQ(value("keyring_store_seed", {{"userId", "l"}, {"envelopeJson", units1280}}), nullptr);
  EXPECT_EQ(value("keyring_get_seed", {{"userId", "l"}}), units1280);
  const std::string text_limit =
      "Keyring store failed: Attribute 'password encoded as UTF-16' is longer than platform limit "
      "of 2560 chars";
  // One more unit is refused.
  EXPECT_EQ(rejection("keyring_store_seed", {{"userId", "l"}, {"envelopeJson", units1280 + "e"}}),
            text_limit);
  // Dropping the first character leaves 1278 units. The 'e' makes 1279, and the final pair brings
  // it to 1281, so a pair cannot straddle the limit.
  std::string odd_end = units1280.substr(4) + "e\xF0\x9F\x98\x80";  // 1279 + 2 units
  EXPECT_EQ(rejection("keyring_store_seed", {{"userId", "l"}, {"envelopeJson", odd_end}}),
            text_limit);
  EXPECT_EQ(rejection("keyring_store_seed",
                      {{"userId", "l"}, {"envelopeJson", std::string(10'000'000, 'e')}}),
            text_limit);
  // The refused stores left the earlier entry untouched.
  EXPECT_EQ(value("keyring_get_seed", {{"userId", "l"}}), units1280);
}

TEST_F(SeedCustody, BadInputIsRefusedAndWritesNothing) {
  // Every case must be refused, either by argument reading or by entry creation. Only some of the
  // texts are pinned below.
  const std::pair<const char*, Json> cases[] = {
      {"keyring_store_seed", {{"userId", "a"}}},
      {"keyring_store_seed", {{"userId", "a"}, {"envelopeJson", 1}}},
      {"keyring_store_seed", {{"userId", nullptr}, {"envelopeJson", "x"}}},
      {"keyring_store_seed", {{"userId", std::string("a\0b", 3)}, {"envelopeJson", "x"}}},
      {"keyring_store_seed", {{"userId", "\xff"}, {"envelopeJson", "x"}}},
      {"keyring_store_seed", {{"userId", "a"}, {"envelopeJson", "\xed\xb0\x80"}}},
      {"keyring_get_seed", Json::array()},
      {"keyring_delete_seed", {{"userId", Json::object()}}},
  };
  std::vector<std::string> texts;
  // Texts are collected in case order, so the indexes below match the table.
  for (const auto& [name, body] : cases) texts.push_back(rejection(name, body));
  EXPECT_EQ(texts[0],
            "invalid args `envelopeJson` for command `keyring_store_seed`: command "
            "keyring_store_seed missing required key envelopeJson");
  // A zero byte inside the id is refused when the entry is created.
  EXPECT_EQ(texts[3],
            "Keyring entry creation failed: Platform secure storage failure: the user name holds a "
            "NUL character");
  // Bad UTF-8 in the id fails at entry creation. Bad UTF-8 in the envelope fails later, at the
  // store step.
  EXPECT_EQ(texts[4], "Keyring entry creation failed: Data is not UTF-8 encoded");
  EXPECT_EQ(texts[5], "Keyring store failed: Data is not UTF-8 encoded");
  // None of the cases wrote anything.
  EXPECT_TRUE(testing::list_keyring_items().empty());
}

TEST_F(SeedCustody, AvailabilityProbe) {
  // The probe ignores its body, raw bytes included, and answers true on a working keyring.
  EXPECT_EQ(value("keyring_is_available"), true);
  EXPECT_EQ(value("keyring_is_available", casement::RawBody{0}), true);
  EXPECT_TRUE(testing::list_keyring_items().empty());  // no sentinel left behind

  // A sentinel entry whose blob is not text makes the store unusable for the probe.
  ASSERT_EQ(store_raw_credential("sentinel-check", {'a', 0, 'b'}), platform::keyring::Status::Ok);
  EXPECT_EQ(value("keyring_is_available"), false);

  // And a seed entry holding a lone surrogate is not text either.
  ASSERT_EQ(store_raw_credential("e2e-seed:s", {0x00, 0xdc}), platform::keyring::Status::Ok);
  EXPECT_EQ(rejection("keyring_get_seed", {{"userId", "s"}}),
            "Keyring get failed: Data is not UTF-8 encoded");
}

TEST_F(SeedCustody, NothingSecretInItemLabelsOrAttributes) {
  const std::string seed = random_seed_b64();
  Envelope e = wrap("alice", seed);
  EXPECT_EQ(value("keyring_store_seed", {{"userId", "alice"}, {"envelopeJson", e.text}}), nullptr);
  std::vector<testing::KeyringItemInfo> items = testing::list_keyring_items();
  ASSERT_EQ(items.size(), 2u);  // the master key and the entry
  for (const auto& item : items) {
    // Joins the label and every attribute into one string, which is then searched for each secret
    // piece.
    std::string shown = item.label;
    for (const auto& [k, v] : item.attributes) shown += "|" + k + "=" + v;
    for (const std::string& secret : {seed, e.pub, e.wrapped, e.nonce, e.text}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
    // The envelope's field names must not appear in item metadata either.
    EXPECT_EQ(shown.find("ephemeral"), std::string::npos) << shown;
  }
}

TEST_F(SeedCustody, CallsCompleteInTheOrderTheyCame) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::shared_ptr<testing::ReplySink>> sinks;
  // Builds a call whose answer first records its index under the mutex, then passes the reply on
  // to the sink.
  auto dispatch = [&](int index, std::string name, Json body) {
    auto sink = std::make_shared<testing::ReplySink>();
    sinks.push_back(sink);
    casement::CommandCall call =
        testing::make_call(std::move(name), std::move(body), sink, app_->app());
    call.answer = casement::CallAnswer([&, index, sink](casement::Reply reply) {
      {
        std::lock_guard lock(mutex);
        order.push_back(index);
      }
      sink->deliver(std::move(reply));
    });
    return call;
  };
  // All handed over at once, within one turn of the loop.
  (void)casement::call_on_main_thread(app_->app(), [&] {
    // dispatch_command returns true when it takes the call.
    EXPECT_TRUE(dispatch_command(
        dispatch(0, "keyring_store_seed", {{"userId", "o"}, {"envelopeJson", "1"}})));
    EXPECT_TRUE(dispatch_command(dispatch(1, "keyring_get_seed", {{"userId", "o"}})));
    // A wrap with bad base64 sits among keyring calls. Its quick refusal must not overtake the
    // calls queued before it.
    EXPECT_TRUE(dispatch_command(dispatch(2, "se_wrap_seed", {{"userId", "o"}, {"seedB64", "x"}})));
    EXPECT_TRUE(dispatch_command(
        dispatch(3, "keyring_store_seed", {{"userId", "o"}, {"envelopeJson", "2"}})));
    EXPECT_TRUE(dispatch_command(dispatch(4, "keyring_get_seed", {{"userId", "o"}})));
    EXPECT_TRUE(dispatch_command(dispatch(5, "keyring_delete_seed", {{"userId", "o"}})));
    EXPECT_TRUE(dispatch_command(dispatch(6, "keyring_get_seed", {{"userId", "o"}})));
  });
  // Waits up to 20 s for each call.
  for (auto& sink : sinks) ASSERT_TRUE(sink->wait(20s));
  // Answers must come in the same order the calls were handed over.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // Replies are JSON text. Get 1 sees store 0's "1", get 4 sees "2", and get 6, after the delete,
  // sees null.
  EXPECT_EQ(sinks[1]->wait()->text, "\"1\"");
  // "x" is one base64 character, refused for length 1.
  EXPECT_EQ(sinks[2]->wait()->text, "Invalid seed base64: Invalid input length: 1");
  EXPECT_EQ(sinks[4]->wait()->text, "\"2\"");
  EXPECT_EQ(sinks[6]->wait()->text, "null");
  // Each call is answered exactly once.
  for (auto& sink : sinks) EXPECT_EQ(sink->count(), 1u);
}

// Every command, on a keyring that cannot be used, answers its failure text in bounded time.
void expect_unusable(SeedCustody& t, const Envelope& e, const std::string& why,
                     const std::function<std::string(const std::string&, Json)>& rejection,
                     const std::function<Json(const std::string&, Json)>& value) {
  // Each keyring command must fail with this lead after its own prefix, while the probe answers
  // false instead of failing. Wrap and unwrap fail at protection, because the master key lives in
  // the keyring.
  const std::string lead = "Couldn't access platform secure storage: ";
  auto starts = [](const std::string& text, const std::string& prefix) {
    return text.substr(0, prefix.size()) == prefix;
  };
  std::string store = rejection("keyring_store_seed", {{"userId", "a"}, {"envelopeJson", "x"}});
  EXPECT_TRUE(starts(store, "Keyring store failed: " + lead)) << why << ": " << store;
  std::string get = rejection("keyring_get_seed", {{"userId", "a"}});
  EXPECT_TRUE(starts(get, "Keyring get failed: " + lead)) << why << ": " << get;
  std::string del = rejection("keyring_delete_seed", {{"userId", "a"}});
  EXPECT_TRUE(starts(del, "Keyring delete failed: " + lead)) << why << ": " << del;
  EXPECT_EQ(value("keyring_is_available", Json::object()), false) << why;
  EXPECT_EQ(rejection("se_wrap_seed", {{"userId", "a"}, {"seedB64", random_seed_b64()}}),
            "CryptProtectData failed")
      << why;
  EXPECT_EQ(rejection("se_unwrap_seed", {{"userId", "a"},
                                         {"ephemeralPubB64", e.pub},
                                         {"wrappedSeedB64", e.wrapped},
                                         {"nonceB64", e.nonce}}),
            "CryptUnprotectData failed")
      << why;
  (void)t;
}

TEST_F(SeedCustody, LockedMissingAndSilentKeyrings) {
  // The envelope is made while the keyring still works, so unwrap can be tried against each broken
  // keyring.
  Envelope e = wrap("a", random_seed_b64());
  auto rej = [this](const std::string& n, Json b) { return rejection(n, std::move(b)); };
  auto val = [this](const std::string& n, Json b) { return value(n, std::move(b)); };

  restart_daemon(std::nullopt);  // the login keyring stays locked: its unlock finds no prompter
  expect_unusable(*this, e, "locked", rej, val);

  // With the daemon stopped, the Secret Service is missing.
  daemon_->stop();
  expect_unusable(*this, e, "no Secret Service", rej, val);

  // A daemon that owns the name and never answers: each call ends at the time-out, and the
  // main thread serves other calls meanwhile.
  daemon_.emplace(home_, testing::kKeyringPassword);
  // Stores an entry before the freeze. The last lines check it after the final restart.
  EXPECT_EQ(value("keyring_store_seed", {{"userId", "a"}, {"envelopeJson", "kept"}}), nullptr);
  daemon_->freeze();
  // Dispatches without waiting, so the test can send another command while this one hangs.
  HeadlessApp::Dispatched pending = app_->dispatch("keyring_get_seed", Json{{"userId", "a"}});
  ASSERT_TRUE(pending.matched);
  // Answered while the get still hangs, so the main thread is not blocked.
  EXPECT_EQ(value("get_ws_url").is_string(), true);
  // The get ends at the 4 s time-out set in SetUpTestSuite; 30 s is only an outer bound.
  std::optional<casement::Reply> late = pending.sink->wait(30s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text,
            "Keyring get failed: Couldn't access platform secure storage: the Secret Service did "
            "not answer in time");

  // Killed in the middle of a call: the call fails at once, the next one finds no service.
  HeadlessApp::Dispatched cut = app_->dispatch("keyring_get_seed", Json{{"userId", "a"}});
  std::this_thread::sleep_for(200ms);  // let the call reach the daemon; not a check
  daemon_->kill();
  std::optional<casement::Reply> cut_reply = cut.sink->wait(30s);
  ASSERT_TRUE(cut_reply);
  // rfind with position 0 checks that the reply starts with the lead. The detail after it varies
  // with where the call was cut.
  EXPECT_EQ(
      cut_reply->text.rfind("Keyring get failed: Couldn't access platform secure storage: ", 0), 0u)
      << cut_reply->text;
  expect_unusable(*this, e, "killed", rej, val);

  // Back again: the same keyring file, and the entry is still there.
  daemon_.emplace(home_, testing::kKeyringPassword);
  EXPECT_EQ(value("keyring_get_seed", {{"userId", "a"}}), "kept");
}

// Needs no fixture or daemon. The random source fails on its very first draw.
TEST(SeedEnvelopeRandom, KeyDrawFailureIsRefused) {
  auto sink = std::make_shared<testing::ReplySink>();
  int draws = 0;
  se_wrap_seed_with(testing::make_call("se_wrap_seed",
                                       Json{{"userId", "u"}, {"seedB64", random_seed_b64()}}, sink),
                    [&draws](std::span<std::uint8_t>) {
                      ++draws;
                      // The error code passed here reappears as the OS Error number in the refusal
                      // text.
                      return std::optional<platform::RandomError>(platform::RandomError{5});
                    });
  std::optional<casement::Reply> reply = sink->wait(1s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "RNG failed: OS Error: 5");
  // One draw means the wrap stops at the first failed draw and answers with a refusal.
  EXPECT_EQ(draws, 1);
}

TEST(SeedEnvelopeRandomDeathTest, NonceDrawFailureIsAFatalStop) {
  // The threadsafe style re-runs the test binary for the death statement instead of forking a
  // process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    auto sink = std::make_shared<testing::ReplySink>();
    int draws = 0;
    se_wrap_seed_with(
        testing::make_call("se_wrap_seed", Json{{"userId", "u"}, {"seedB64", random_seed_b64()}},
                           sink),
        [&draws](std::span<std::uint8_t> out) -> std::optional<platform::RandomError> {
          // The first draw comes from the real source and the second fails. Unlike a failed first
          // draw, this one ends the process with the nonce message that EXPECT_DEATH matches.
          if (++draws == 2) return platform::RandomError{11};
          return platform::fill_random_bytes(out);
        });
  };
  EXPECT_DEATH(body(), "Failed to generate random nonce: OS Error: 11");
}

}  // namespace
}  // namespace quillmoor
