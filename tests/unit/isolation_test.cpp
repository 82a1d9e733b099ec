// The isolation frame's native side and the page-to-native bridge: opening sealed calls,
// serving the isolation page, telling local pages apart, routing, and the whole road from a
// posted message to the script that settles the page's promise.

#include <casement/app.hpp>
#include <casement/bridge.hpp>
#include <casement/embedded.hpp>
#include <casement/ipc.hpp>
#include <casement/isolation.hpp>
#include <casement/testing/headless_backend.hpp>

#include "config/allowed_commands.hpp"
#include "config/isolation_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace {

using casement::Json;
using namespace std::chrono_literals;

// One fixed key is used both to seal messages here and to build the keys under test, so every seal
// made in this file opens unless a test changes it.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes and then a NUL. The buffer has room for
// the NUL, and the result is then cut to the returned length, which does not count it. For
// example, 5 bytes give 4 * ((5 + 2) / 3) = 8 characters in a 9-byte buffer.
std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()))));
  return out;
}

// EVP_DecodeBlock returns a multiple of 3 and decodes padding as zero bytes. One byte is dropped
// here for each trailing '='. For example, "AAE=" decodes to 3 bytes, and the single '=' leaves 2.
// Bad input returns -1, which is clamped to an empty result.
std::vector<std::uint8_t> unb64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  if (text.size() >= 1 && text.back() == '=') out.pop_back();
  if (text.size() >= 2 && text[text.size() - 2] == '=') out.pop_back();
  return out;
}

// Edits the bytes of a Base64 member of a sealed message.
void edit_bytes(Json& member, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  // The member is decoded, edited and re-encoded in place, so a test can alter single bytes of a
  // sealed message.
  auto bytes = unb64(member.get<std::string>());
  edit(bytes);
  member = b64(bytes);
}

// AES-256-GCM sealing under associated data `aad`, as the frame's script does it: the nonce
// and the ciphertext (with its tag) as Base64 text.
std::pair<std::string, std::string> gcm_seal(std::span<const std::uint8_t> key,
                                             const std::string& aad,
                                             std::span<const std::uint8_t> plain) {
  // The nonce is fixed at bytes 200 through 211, so every seal this file makes is repeatable.
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(200 + i);
  // GCM ciphertext is as long as the plaintext. The 16-byte tag is appended after it.
  std::vector<std::uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
  // With a null output buffer, this update feeds the associated data only.
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())),
      1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())),
            1);
  // GCM emits no bytes at the end here, so len ends at 0.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  // The tag is written right after the ciphertext. EXPECT_ records a failure in this non-void
  // helper without leaving it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return {b64(nonce), b64(out)};
}

// A single call: the associated data is the JSON text of [cmd, callback, error, contentType],
// written out here as the page's JSON.stringify does.
Json seal(std::span<const std::uint8_t> key, const std::string& cmd, std::uint64_t callback,
          std::uint64_t error, const std::string& content_type,
          std::span<const std::uint8_t> plain) {
  // The associated data is built by hand with no escaping. cmd and content_type must therefore
  // contain no quotes or backslashes, or it would no longer match what the page writes.
  const std::string aad = "[\"" + cmd + "\"," + std::to_string(callback) + "," +
                          std::to_string(error) + ",\"" + content_type + "\"]";
  auto [nonce, cipher] = gcm_seal(key, aad, plain);
  // options is not part of the associated data, which is why tests can change it after sealing.
  return Json{{"cmd", cmd},
              {"callback", callback},
              {"error", error},
              {"options", Json::object()},
              {"payload", {{"nonce", nonce}, {"payload", cipher}, {"contentType", content_type}}}};
}

struct BatchPart {
  std::string cmd;
  std::uint64_t callback;
  std::uint64_t error;
  std::string content_type;
  std::vector<std::uint8_t> plain;
};

// The error id is always callback + 1.
BatchPart json_part(std::string cmd, const Json& args, std::uint64_t callback) {
  return {std::move(cmd), callback, callback + 1, "application/json", bytes_of(args.dump())};
}

// A batch: the associated data is the JSON text of [page, [[cmd, callback, error,
// contentType, length], ...]] as the frame writes it, the arguments one after another.
Json seal_batch(const std::string& page, const std::vector<BatchPart>& parts,
                std::span<const std::uint8_t> key = kKey) {
  // The associated data lists each part with its length, and the plaintexts are joined one after
  // another. For example, parts of 2 and 7 bytes seal 9 bytes under lengths 2 and 7, and the
  // opener splits them by those lengths.
  std::string aad = "[\"" + page + "\",[";
  Json calls = Json::array();
  std::vector<std::uint8_t> plain;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (i > 0) aad += ",";
    aad += "[\"" + part.cmd + "\"," + std::to_string(part.callback) + "," +
           std::to_string(part.error) + ",\"" + part.content_type + "\"," +
           std::to_string(part.plain.size()) + "]";
    calls.push_back({{"cmd", part.cmd},
                     {"callback", part.callback},
                     {"error", part.error},
                     {"contentType", part.content_type},
                     {"length", part.plain.size()}});
    plain.insert(plain.end(), part.plain.begin(), part.plain.end());
  }
  aad += "]]";
  auto [nonce, cipher] = gcm_seal(key, aad, plain);
  // A batch carries its nonce and ciphertext at top level, unlike a single call, which keeps them
  // under "payload".
  return Json{{"page", page}, {"calls", calls}, {"nonce", nonce}, {"payload", cipher}};
}

Json seal_json(const std::string& cmd, const Json& args, std::uint64_t callback = 11,
               std::uint64_t error = 12) {
  return seal(kKey, cmd, callback, error, "application/json", bytes_of(args.dump()));
}

class SealedCallTest : public ::testing::Test {
 protected:
  // These keys come from the same key that seal() uses.
  std::shared_ptr<const casement::IsolationKeys> keys = casement::make_isolation_keys(kKey);
};

TEST_F(SealedCallTest, OpensWhatTheFrameSealed) {
  // The callback 4000000000 lies above the signed 32-bit range, so it is carried as a 64-bit
  // unsigned id.
  Json message = seal_json("set_badge_count", {{"count", 3}}, 4000000000u, 7);
  // options is set after sealing, which shows it is outside the seal and passed through as given.
  message["options"] = {{"headers", Json::object()}};
  auto opened = casement::open_sealed_call(*keys, message.dump());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->cmd, "set_badge_count");
  EXPECT_EQ(opened->callback, 4000000000u);
  EXPECT_EQ(opened->error, 7u);
  ASSERT_TRUE(std::holds_alternative<Json>(opened->body));
  EXPECT_EQ(std::get<Json>(opened->body), (Json{{"count", 3}}));
  EXPECT_EQ(opened->options, (Json{{"headers", Json::object()}}));

  const std::vector<std::uint8_t> raw = {0, 1, 2, 255, 0};
  auto bytes = casement::open_sealed_call(
      *keys, seal(kKey, "plugin:fs|write_text_file", 1, 2, "application/octet-stream", raw).dump());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::get<casement::RawBody>(bytes->body), raw);

  // Empty arguments still carry a tag and open.
  auto empty = casement::open_sealed_call(
      *keys, seal(kKey, "get_backend_url", 1, 2, "application/octet-stream", {}).dump());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(std::get<casement::RawBody>(empty->body).empty());
}

TEST_F(SealedCallTest, AnotherKeyDoesNotOpen) {
  // Keys are drawn at random, so two draws differ and neither matches kKey.
  auto other = casement::draw_isolation_keys();
  auto again = casement::draw_isolation_keys();
  EXPECT_NE(other->raw, again->raw);
  EXPECT_FALSE(casement::open_sealed_call(*other, seal_json("get_ws_url", {}).dump()));
}

// A compromised main page holds a sealed call of an allowed command and edits the message.
TEST_F(SealedCallTest, EditedMessagesAreRefused) {
  // The untouched message opens, so each refusal below comes from its edit alone.
  const Json good = seal_json("get_ws_url", Json::object());
  ASSERT_TRUE(casement::open_sealed_call(*keys, good.dump()));

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  };
  // Every edit changes a member that is part of the associated data, or the sealed bytes
  // themselves. The tag check must then fail.
  const std::vector<Case> cases = {
      {"command swapped", [](Json& m) { m["cmd"] = "plugin:event|listen"; }},
      {"command case", [](Json& m) { m["cmd"] = "Get_ws_url"; }},
      {"callback swapped", [](Json& m) { m["callback"] = 99; }},
      {"error swapped", [](Json& m) { m["error"] = 99; }},
      {"ids exchanged", [](Json& m) { std::swap(m["callback"], m["error"]); }},
      {"content type swapped",
       [](Json& m) { m["payload"]["contentType"] = "application/octet-stream"; }},
      {"ciphertext byte",
       [](Json& m) { edit_bytes(m["payload"]["payload"], [](auto& b) { b.front() ^= 1; }); }},
      {"tag byte",
       [](Json& m) { edit_bytes(m["payload"]["payload"], [](auto& b) { b.back() ^= 1; }); }},
      {"nonce byte",
       [](Json& m) { edit_bytes(m["payload"]["nonce"], [](auto& b) { b[3] ^= 1; }); }},
      {"ciphertext cut",
       [](Json& m) { edit_bytes(m["payload"]["payload"], [](auto& b) { b.erase(b.begin()); }); }},
  };
  // Each case edits a fresh copy of the good message.
  for (const auto& c : cases) {
    Json edited = good;
    c.edit(edited);
    EXPECT_FALSE(casement::open_sealed_call(*keys, edited.dump())) << c.what;
  }
}

TEST_F(SealedCallTest, ABatchOpensWholeAndInOrder) {
  const std::vector<std::uint8_t> raw = {0, 1, 2, 255, 0};
  Json message =
      seal_batch("page-1", {json_part("get_ws_url", Json::object(), 10),
                            {"plugin:fs|write_text_file", 20, 21, "application/octet-stream", raw},
                            {"get_backend_url", 30, 31, "application/octet-stream", {}},
                            json_part("set_badge_count", {{"count", 3}}, 4000000000u)});
  // As with a single call, options of a batch call sit outside the seal.
  message["calls"][1]["options"] = {{"headers", Json::object()}};
  auto opened = casement::open_page_message(*keys, message.dump());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->single);
  EXPECT_EQ(opened->page, "page-1");
  ASSERT_EQ(opened->calls.size(), 4u);
  EXPECT_EQ(opened->calls[0].cmd, "get_ws_url");
  EXPECT_EQ(std::get<Json>(opened->calls[0].body), Json::object());
  EXPECT_EQ(opened->calls[1].cmd, "plugin:fs|write_text_file");
  EXPECT_EQ(opened->calls[1].callback, 20u);
  EXPECT_EQ(opened->calls[1].error, 21u);
  EXPECT_EQ(std::get<casement::RawBody>(opened->calls[1].body), raw);
  EXPECT_EQ(opened->calls[1].options, (Json{{"headers", Json::object()}}));
  EXPECT_TRUE(std::get<casement::RawBody>(opened->calls[2].body).empty());
  EXPECT_EQ(opened->calls[3].callback, 4000000000u);
  EXPECT_EQ(std::get<Json>(opened->calls[3].body), (Json{{"count", 3}}));

  // A single call opens through the same entry, marked as such.
  auto single = casement::open_page_message(*keys, seal_json("get_ws_url", {}).dump());
  ASSERT_TRUE(single) << single.error();
  EXPECT_TRUE(single->single);
  ASSERT_EQ(single->calls.size(), 1u);
  EXPECT_EQ(single->calls[0].cmd, "get_ws_url");
}

// A page that holds a real batch edits it: moves, drops, adds or swaps what it lists.
TEST_F(SealedCallTest, AnEditedBatchIsRefused) {
  // The second and third arguments are 7 and 8 bytes of JSON, so a byte moved between them keeps
  // the total.
  const Json good = seal_batch("page-1", {json_part("get_ws_url", Json::object(), 10),
                                          json_part("check_backend_health", {{"a", 1}}, 20),
                                          json_part("get_backend_url", {{"bb", 22}}, 30)});
  ASSERT_TRUE(casement::open_sealed_batch(*keys, good.dump()));
  // This batch is sealed under the same key and page, so swapping in its nonce and payload gives a
  // genuine seal for other calls.
  const Json other = seal_batch("page-1", {json_part("get_ws_url", Json::object(), 50),
                                           json_part("get_ws_url", Json::object(), 60)});

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"calls reordered", [](Json& m) { std::swap(m["calls"][0], m["calls"][2]); }},
      {"a call dropped", [](Json& m) { m["calls"].erase(2); }},
      {"the first call dropped",
       [](Json& m) {
         // The first call's arguments, "{}", are 2 bytes. Dropping both its entry and its bytes
         // keeps the lengths consistent with the payload, so only the seal can catch it.
         m["calls"].erase(0);
         edit_bytes(m["payload"], [](auto& b) { b.erase(b.begin(), b.begin() + 2); });
       }},
      {"a call added", [&other](Json& m) { m["calls"].push_back(other["calls"][0]); }},
      {"a name swapped", [](Json& m) { m["calls"][1]["cmd"] = "get_backend_url"; }},
      {"names exchanged", [](Json& m) { std::swap(m["calls"][0]["cmd"], m["calls"][2]["cmd"]); }},
      {"ids exchanged",
       [](Json& m) { std::swap(m["calls"][1]["callback"], m["calls"][1]["error"]); }},
      {"ids of two calls exchanged",
       [](Json& m) { std::swap(m["calls"][0]["callback"], m["calls"][1]["callback"]); }},
      {"a byte moved from one call's arguments to the next",
       [](Json& m) {
         // The lengths still add up to the whole plaintext. Only the associated data, which lists
         // each length, shows the change.
         m["calls"][1]["length"] = m["calls"][1]["length"].get<int>() - 1;
         m["calls"][2]["length"] = m["calls"][2]["length"].get<int>() + 1;
       }},
      {"a length past the arguments", [](Json& m) { m["calls"][2]["length"] = 1000; }},
      {"a huge length", [](Json& m) { m["calls"][2]["length"] = 1e19; }},
      {"a negative length", [](Json& m) { m["calls"][2]["length"] = -1; }},
      {"content type swapped",
       [](Json& m) { m["calls"][0]["contentType"] = "application/octet-stream"; }},
      {"another page's token", [](Json& m) { m["page"] = "page-2"; }},
      {"no token", [](Json& m) { m.erase("page"); }},
      {"an empty token", [](Json& m) { m["page"] = ""; }},
      {"no calls", [](Json& m) { m["calls"] = Json::array(); }},
      {"calls not a list", [](Json& m) { m["calls"] = m["calls"][0]; }},
      {"a call not an object", [](Json& m) { m["calls"][1] = 5; }},
      {"another batch's seal",
       [&other](Json& m) {
         // Both the nonce and the ciphertext come from a valid batch, but they were sealed over
         // another call list.
         m["nonce"] = other["nonce"];
         m["payload"] = other["payload"];
       }},
      {"ciphertext byte", [](Json& m) { edit_bytes(m["payload"], [](auto& b) { b[1] ^= 1; }); }},
      {"tag byte", [](Json& m) { edit_bytes(m["payload"], [](auto& b) { b.back() ^= 1; }); }},
      {"nonce byte", [](Json& m) { edit_bytes(m["nonce"], [](auto& b) { b[0] ^= 1; }); }},
      {"nonce missing", [](Json& m) { m.erase("nonce"); }},
  };
  for (const auto& c : cases) {
    Json edited = good;
    c.edit(edited);
    EXPECT_FALSE(casement::open_page_message(*keys, edited.dump())) << c.what;
  }

  // One call of the batch rewrapped in the single form does not open, nor does a single seal
  // dressed as a batch of one.
  Json rewrapped = {{"cmd", "get_ws_url"},
                    {"callback", 10},
                    {"error", 11},
                    {"payload",
                     {{"nonce", good["nonce"]},
                      {"payload", good["payload"]},
                      {"contentType", "application/json"}}}};
  EXPECT_FALSE(casement::open_page_message(*keys, rewrapped.dump()));
  const Json single = seal_json("get_ws_url", Json::object(), 10, 11);
  // The length 2 is the size of "{}", so the dressed batch is consistent in everything but the
  // associated data.
  Json dressed = {{"page", "page-1"},
                  {"calls",
                   {{{"cmd", "get_ws_url"},
                     {"callback", 10},
                     {"error", 11},
                     {"contentType", "application/json"},
                     {"length", 2}}}},
                  {"nonce", single["payload"]["nonce"]},
                  {"payload", single["payload"]["payload"]}};
  EXPECT_FALSE(casement::open_page_message(*keys, dressed.dump()));
  // Another key.
  EXPECT_FALSE(casement::open_page_message(*casement::draw_isolation_keys(), good.dump()));
}

TEST_F(SealedCallTest, AnythingButASealedCallIsRefused) {
  const Json good = seal_json("get_ws_url", Json::object());
  // A JSON pointer assignment creates any missing parents before setting the value.
  auto with = [&](const char* pointer, Json value) {
    Json m = good;
    m[Json::json_pointer(pointer)] = std::move(value);
    return m.dump();
  };
  auto without = [&](const char* pointer) {
    Json m = good;
    // Only the last token of the pointer is used, so this helper removes top-level members only,
    // which is all the cases need.
    m.erase(Json::json_pointer(pointer).back());
    return m.dump();
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "{\"cmd\": "},
      {"array", "[1,2,3]"},
      {"string", "\"get_ws_url\""},
      {"unsealed arguments",
       R"({"cmd":"get_ws_url","callback":1,"error":2,"payload":{"count":3},"options":null})"},
      {"no payload", without("/payload")},
      {"no cmd", without("/cmd")},
      {"empty cmd", with("/cmd", "")},
      {"cmd a number", with("/cmd", 5)},
      {"no callback", without("/callback")},
      {"negative callback", with("/callback", -1)},
      {"fractional callback", with("/callback", 1.5)},
      {"callback a string", with("/callback", "11")},
      {"huge callback", R"({"cmd":"x","callback":1e400,"error":2})"},
      {"callback beyond 64 bits",
       R"({"cmd":"x","callback":18446744073709551616,"error":2,"payload":{}})"},
      {"short nonce", with("/payload/nonce", b64(std::vector<std::uint8_t>(11, 1)))},
      {"long nonce", with("/payload/nonce", b64(std::vector<std::uint8_t>(13, 1)))},
      {"nonce as numbers", with("/payload/nonce", std::vector<int>(12, 1))},
      {"nonce not Base64", with("/payload/nonce", "AAAAAAAAAAAAAAA!")},
      {"nonce with a blank", with("/payload/nonce", "AAAAAAAA AAAAAAA")},
      {"nonce padding inside", with("/payload/nonce", "AAAA=AAAAAAAAAAA")},
      {"nonce cut", with("/payload/nonce", "AAAAAAAAAAAAAAA")},
      {"ciphertext shorter than a tag",
       with("/payload/payload", b64(std::vector<std::uint8_t>(15, 1)))},
      {"ciphertext as numbers", with("/payload/payload", std::vector<int>(32, 1))},
      {"ciphertext an object", with("/payload/payload", Json::object())},
      {"unknown content type", with("/payload/contentType", "text/plain")},
      {"invalid UTF-8", "{\"cmd\":\"\xff\xfe\",\"callback\":1,\"error\":2}"},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']')},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(casement::open_sealed_call(*keys, text)) << what;
  }
}

// A seal that opens holds the page's own call: JSON arguments that do not parse make an
// error for that call, not a refusal that would leave it without an answer.
TEST_F(SealedCallTest, SealedArgumentsThatAreNotJsonMakeTheCallsError) {
  const char* error = "invalid args for command `get_ws_url`: the arguments are not valid JSON";
  // The second text is well-formed JSON syntax, but its escape is a lone surrogate. It too counts
  // as arguments that are not valid JSON.
  for (const char* text : {"{not json", R"({"path":"/tmp/\ud800"})"}) {
    auto opened = casement::open_sealed_call(
        *keys, seal(kKey, "get_ws_url", 1, 2, "application/json", bytes_of(text)).dump());
    ASSERT_TRUE(opened) << text;
    EXPECT_EQ(opened->body_error, error) << text;
  }
  auto fine = casement::open_sealed_call(*keys, seal_json("get_ws_url", {{"a", "\u00e9"}}).dump());
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->body_error);
}

// --- The isolation page ---

std::string csp_hash(std::string_view text) {
  // A SHA-256 digest is 32 bytes and encodes to 44 Base64 characters, with one more buffer byte
  // for the NUL. "'sha256-" and the closing quote add 9 characters, which is why each page hash is
  // 53 long.
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 45> b64{};
  EVP_EncodeBlock(b64.data(), digest.data(), 32);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), 44) + "'";
}

// The inline scripts of a page with their opening tags, in page order.
std::vector<std::pair<std::string, std::string>> inline_scripts(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> out;
  // The lazy [\s\S]*? ends each match at the first closing tag. The first group takes the tag's
  // attributes and the second its text.
  static const std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

class IsolationPageTest : public ::testing::Test {
 protected:
  IsolationPageTest() {
    // The frame is filled from build-time configuration, apart from the keys, which come from
    // kKey.
    frame.assets = quillmoor::config::isolation_assets();
    frame.origin_name = std::string(quillmoor::config::isolation_origin_name());
    frame.key_text = std::string(quillmoor::config::isolation_key_text());
    frame.keys = casement::make_isolation_keys(kKey);
  }
  std::string uri(std::string_view path) const {
    return std::string(casement::kIsolationScheme) + "://" + frame.origin_name + std::string(path);
  }
  casement::SchemeResponse serve(std::string_view path) const {
    return casement::serve_isolation_page(frame, uri(path), "https://app.example");
  }
  casement::IsolationFrame frame;
};

TEST_F(IsolationPageTest, BuildTimeNamesAndHashes) {
  // The pattern is a version-4 UUID: version digit 4 and variant digit 8, 9, a or b.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The 10 characters of "isolation-" and a 36-character UUID make 46.
  EXPECT_EQ(frame.origin_name.size(), 46u);
  EXPECT_TRUE(frame.origin_name.starts_with("isolation-"));
  EXPECT_TRUE(std::regex_match(frame.origin_name.substr(10), uuid)) << frame.origin_name;
  EXPECT_EQ(frame.key_text.size(), 36u);
  EXPECT_TRUE(std::regex_match(frame.key_text, uuid)) << frame.key_text;
  EXPECT_NE(frame.origin_name.substr(10), frame.key_text);

  ASSERT_EQ(frame.assets.assets.size(), 1u);
  EXPECT_EQ(frame.assets.assets.begin()->first, "/index.html");
  // The only hash shared by all pages is that of the frame's style rule.
  EXPECT_EQ(frame.assets.global_hashes,
            std::vector<std::string>{csp_hash(casement::kIsolationFrameStyle)});
  ASSERT_EQ(frame.assets.page_hashes.at("/index.html").size(), 2u);
  for (const auto& hash : frame.assets.page_hashes.at("/index.html")) EXPECT_EQ(hash.size(), 53u);
}

TEST_F(IsolationPageTest, ServesTheFilledPageUnderItsOwnPolicy) {
  auto response = serve("/index.html");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.mime, "text/html");
  const std::string& page = response.body;
  const std::string& csp = response.headers.at("Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'none'; frame-src ")) << csp;
  // Every placeholder must have been filled in the served page.
  for (std::string_view placeholder :
       {casement::kIsolationScriptPlaceholder, casement::kScriptNoncePlaceholder,
        casement::kMainOriginPlaceholder, casement::kIsolationKeyPlaceholder}) {
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder << " is left";
  }
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>QuillMoor IPC Isolation</title>"), std::string::npos);

  auto scripts = inline_scripts(page);
  ASSERT_EQ(scripts.size(), 2u);
  // The head script: the shell's, unchanged, with the run-time values in its element.
  const auto& [head_tag, head_text] = scripts[0];
  // The head script is served byte for byte as embedded, with run-time values in its tag's
  // attributes, so its hash does not change between serves.
  EXPECT_EQ(head_text, casement::embedded::page_scripts().at("isolation_head"));
  std::smatch nonce;
  // The nonce in the script tag must be the one the policy allows.
  ASSERT_TRUE(std::regex_search(head_tag, nonce, std::regex(R"(nonce="([A-Za-z0-9+/=]+)\")")));
  EXPECT_NE(csp.find("'nonce-" + nonce[1].str() + "'"), std::string::npos);
  EXPECT_NE(head_tag.find("data-main-origin=\"https://app.example\""), std::string::npos);
  // The key's bytes are written as a JSON array of decimal numbers.
  EXPECT_NE(head_tag.find("data-key=\"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
                          "22,23,24,25,26,27,28,29,30,31,32]\""),
            std::string::npos);
  // The script must come before the charset meta tag, and that tag before the title.
  EXPECT_LT(page.find("<script"), page.find("<meta charset=\"UTF-8\""));
  EXPECT_LT(page.find("<meta charset=\"UTF-8\""), page.find("<title>"));

  // Every inline script as served, and the frame's style rule, are in the policy.
  for (const auto& [tag, text] : scripts) EXPECT_NE(csp.find(csp_hash(text)), std::string::npos);
  EXPECT_NE(csp.find(csp_hash(casement::kIsolationFrameStyle)), std::string::npos);

  // A fresh nonce each time.
  auto again = serve("/index.html");
  // Each serve draws a new nonce, so the policy text differs between two serves.
  EXPECT_NE(again.headers.at("Content-Security-Policy"), csp);
}

TEST_F(IsolationPageTest, TheAllowListHoldsExactlyTheFiftyEightNames) {
  const std::string page = serve("/index.html").body;
  std::smatch list;
  // The allow list is read from the page's "new Set([...])" and then each quoted name is taken in
  // order.
  ASSERT_TRUE(std::regex_search(page, list, std::regex(R"(new Set\(\[([^\]]*)\]\))")));
  std::vector<std::string> names;
  const std::string body = list[1].str();
  static const std::regex name("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
  }
  // The page as served holds the list the build read from it, in its order.
  const auto& built = quillmoor::config::kAllowedCommands;
  EXPECT_EQ(names, std::vector<std::string>(built.begin(), built.end()));
  // 29 names of the program's own commands, then 29 plug-in keys.
  ASSERT_EQ(names.size(), 58u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].starts_with("plugin:"), i >= 29) << names[i];
  }
  EXPECT_NE(page.find("[IPC Isolation] Blocked unauthorized command:"), std::string::npos);
}

TEST_F(IsolationPageTest, OnlyIndexHtmlIsServed) {
  // Only the exact path "/index.html" is served, with no case change, extra slash, dot segment or
  // encoded byte.
  for (const char* path : {"/", "", "/index.htm", "/INDEX.HTML", "/other.html", "/index.html/x",
                           "//index.html", "/../index.html", "/index.html%00"}) {
    EXPECT_EQ(serve(path).status, 404) << path;
  }
  // A query string does not change the path, so the page is still served.
  EXPECT_EQ(serve("/index.html?x=1").status, 200);
  const std::string wrong_host =
      std::string(casement::kIsolationScheme) + "://isolation-other/index.html";
  EXPECT_EQ(casement::serve_isolation_page(frame, wrong_host, "https://app.example").status, 404);
  // The right host under a scheme other than the isolation scheme is refused.
  EXPECT_EQ(casement::serve_isolation_page(frame, "https://" + frame.origin_name + "/index.html",
                                           "https://app.example")
                .status,
            404);
}

TEST_F(IsolationPageTest, TheMainOriginCannotBreakOutOfItsAttribute) {
  // The origin is put into an attribute, so its quote and tags must be escaped. The page then
  // still has exactly its two scripts.
  auto response = casement::serve_isolation_page(frame, uri("/index.html"),
                                                 "https://a\"><script>alert(1)</script>");
  EXPECT_EQ(inline_scripts(response.body).size(), 2u);
  EXPECT_EQ(response.body.find("\"><script>alert"), std::string::npos);
}

// --- Local pages ---

casement::Url url(std::string scheme, std::string host, std::uint16_t port) {
  // The Url text always ends in "/" and omits the port, while the port field holds it explicitly.
  casement::Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.port = port;
  u.text = u.scheme + "://" + u.host + "/";
  u.path = "/";
  return u;
}

TEST(LocalPageTest, OnlyTheWholeFrontEndOriginIsLocal) {
  casement::AppContext context;
  context.frontend_url = url("https", "app.example", 443);
  context.dev_url = url("http", "localhost", 3000);
  // A page is local only with the same scheme, host (case aside) and port, including the default
  // 443. Any user part, extra label, trailing dot, encoded dot or missing "//" makes it not local.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://app.example/", true},
      {"https://app.example/index.html?x#y", true},
      {"https://APP.example:443/chat", true},
      {"https://app.example", true},
      {"https://app.example.evil.com/", false},
      {"https://evil.com/https://app.example/", false},
      {"https://app.example@evil/", false},
      {"https://evil@app.example/", false},
      {"https://app.example:8443/", false},
      {"http://app.example/", false},
      {"wss://app.example/", false},
      {"https://app.exampl/", false},
      {"https://xapp.example/", false},
      {"https://app.example./", false},
      {"https://app.example:99999/", false},
      {"https://app.example:-1/", false},
      {"https://app%2eexample/", false},
      {"https:app.example/", false},
      {"//app.example/", false},
      {"", false},
      {"about:blank", false},
      {"http://localhost:3000/", false},  // not a development build
  };
  for (const auto& [page, local] : cases) {
    EXPECT_EQ(casement::is_local_page(context, page), local) << page;
  }
  // The dev address counts only in a development build, and then only with its exact port. The
  // front-end origin stays local as well.
  context.dev_build = true;
  EXPECT_TRUE(casement::is_local_page(context, "http://localhost:3000/"));
  EXPECT_FALSE(casement::is_local_page(context, "http://localhost:3001/"));
  EXPECT_FALSE(casement::is_local_page(context, "http://localhost/"));
  EXPECT_TRUE(casement::is_local_page(context, "https://app.example/"));
}

// --- Routing and the whole road through the headless backend ---

struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<casement::Reply> replies;

  // The answer may run on the loop's thread, so replies are stored under the mutex and the waiter
  // is woken.
  casement::CallAnswer answer() {
    return casement::CallAnswer([this](casement::Reply reply) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(reply));
      changed.notify_all();
    });
  }
};

// A grant that holds for local pages in the window labelled "main".
casement::CommandGrant main_grant() {
  casement::CommandGrant grant;
  grant.local = true;
  grant.windows = {"main"};
  return grant;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    casement::AppContext context;
    context.frontend_url = url("https", "app.example", 443);
    context.dev_url = url("http", "localhost", 3000);
    casement::WindowSettings main;
    main.label = "main";
    main.url = "index.html";
    context.windows = {main};
    context.with_global_script_interface = true;
    context.global_page_scripts = casement::global_page_scripts();
    context.isolation.assets = quillmoor::config::isolation_assets();
    context.isolation.origin_name = std::string(quillmoor::config::isolation_origin_name());
    context.isolation.keys = casement::make_isolation_keys(kKey);
    // Routing needs a command's key to be listed here. "missing" and "absent" are listed but have
    // no handler, so they reach "not found" rather than an ACL refusal.
    context.capabilities.allowed["plugin:sample|echo"] = {main_grant()};
    context.capabilities.allowed["plugin:sample|bytes"] = {main_grant()};
    context.capabilities.allowed["plugin:sample|missing"] = {main_grant()};
    context.capabilities.allowed["plugin:absent|thing"] = {main_grant()};
    auto scoped = main_grant();
    scoped.scope_id = 1;
    // The same scoped grant is given twice, yet "scoped" replies with a single "scope:1".
    context.capabilities.allowed["plugin:sample|scoped"] = {scoped, scoped};
    context.capabilities.allowed["plugin:sample|denied"] = {main_grant()};
    // This key is both allowed and denied, and the test expects it refused.
    context.capabilities.denied["plugin:sample|denied"] = {main_grant()};
    casement::CommandGrant other_window = main_grant();
    other_window.windows = {"settings-*"};
    // This grant names only windows matching "settings-*", so calls from "main" are refused.
    context.capabilities.allowed["plugin:sample|other"] = {other_window};

    auto backend = std::make_unique<casement::testing::HeadlessBackend>();
    // The raw pointer is taken before ownership moves into the builder. It stays usable while the
    // app lives, which is until the destructor.
    backend_ = backend.get();
    casement::Plugin sample;
    sample.name = "sample";
    // A false return means the plugin has no such command, which the test sees as "not found".
    sample.command = [](std::string_view command, casement::CommandCall& call) {
      if (command == "echo") {
        call.answer.send(casement::reply_json(std::get<Json>(call.body)));
        return true;
      }
      if (command == "scoped") {
        call.answer.send(casement::reply_json(Json(call.matched_capabilities)));
        return true;
      }
      if (command == "bytes") {
        call.answer.send(casement::reply_bytes({0, 1, 254, 255}));
        return true;
      }
      return false;
    };
    casement::AppBuilder builder;
    builder.with_backend(std::move(backend));
    builder.register_plugin(std::move(sample));
    // Every call that reaches this handler is counted, so tests can check that a refused message
    // dispatched nothing.
    builder.invoke_handler([this](casement::CommandCall call) {
      ++dispatched_;
      if (call.name == "get_ws_url") {
        call.answer.send(casement::reply_json(Json("wss://app.example/ws")));
        return true;
      }
      if (call.name == "fails") {
        call.answer.send(casement::reply_error("it \"failed\"\u2028</script>"));
        return true;
      }
      if (call.name ==
          "big") {  // a byte list of `size` read where it lies; it fails past `fail_at`
        const Json& body = std::get<Json>(call.body);
        casement::ByteSource source;
        source.size = body.at("size").get<std::uint64_t>();
        const auto fail_at = body.value("fail_at", source.size);
        source.read = [this, fail_at](std::uint64_t offset,
                                      std::span<std::uint8_t> into) -> std::optional<std::string> {
          // A read fails when it would reach past fail_at. With a size of 3 parts and fail_at one
          // past the first part, the first part reads and the second fails at offset kPart.
          if (offset + into.size() > fail_at) return "it broke at " + std::to_string(offset);
          for (std::size_t i = 0; i < into.size(); ++i) into[i] = big_byte(offset + i);
          // The count of bytes read shows how far the source was read, so tests can check that
          // parts are read only when asked for.
          source_read_ += into.size();
          return std::nullopt;
        };
        call.answer.send(casement::reply_byte_source(std::move(source)));
        return true;
      }
      // The answer is kept without being sent. answer_held sends it later from the test thread.
      if (call.name == "held") {  // answered later, by the test
        std::lock_guard lock(held_mutex_);
        held_.push_back(std::move(call.answer));
        return true;
      }
      return false;
    });
    auto built = casement::build_app(std::move(builder), std::move(context));
    EXPECT_TRUE(built) << built.error();
    app_ = *built;
    // The loop thread gets its own copy of the app reference. exit_app in the destructor makes it
    // return.
    loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
    // The window exists once the loop has started.
    for (int i = 0; i < 500 && !backend_->has_window("main"); ++i) std::this_thread::sleep_for(2ms);
  }
  ~BridgeTest() override {
    casement::exit_app(app_, 0);
    loop_.join();
  }

  // This routes directly, without a sealed message, as a page of the given label and locality. It
  // waits up to 5 s for exactly one reply.
  casement::Reply route(std::string name, Json body, bool local = true,
                        std::string label = "main") {
    Probe probe;
    casement::CommandCall call;
    call.name = std::move(name);
    call.body = std::move(body);
    call.page = casement::CallingPage{app_, std::move(label), "https://app.example/", local};
    call.answer = probe.answer();
    casement::route_command(app_, std::move(call));
    std::unique_lock lock(probe.mutex);
    probe.changed.wait_for(lock, 5s, [&] { return !probe.replies.empty(); });
    EXPECT_EQ(probe.replies.size(), 1u);
    // A missing reply has already failed the check above. An error reply is returned so the
    // caller's checks fail too instead of reading an empty vector.
    return probe.replies.empty() ? casement::reply_error("<no reply>") : probe.replies.front();
  }

  // Waits for the n-th script evaluated in the main window.
  std::optional<std::string> script(std::size_t n) {
    // The main window is polled for up to about 2 s.
    for (int i = 0; i < 1000; ++i) {
      auto window = backend_->window("main");
      if (window && window->evaluated_scripts.size() > n) return window->evaluated_scripts[n];
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Posts `text` from the main window's page and waits up to `wait` for its reply.
  std::optional<std::string> post(const std::string& text, std::chrono::milliseconds wait = 5s) {
    // The shared state outlives this call, so a reply that arrives after the wait has timed out
    // still has a live place to go.
    auto got = std::make_shared<Answers>();
    // Delivered on the loop's thread, as the real backend delivers page messages.
    EXPECT_TRUE(casement::post_to_event_loop(app_, [this, text, got] {
      backend_->simulate_message("main", text, std::nullopt, [got](std::string reply) {
        std::lock_guard lock(got->mutex);
        got->replies.push_back(std::move(reply));
        got->changed.notify_all();
      });
    }));
    std::unique_lock lock(got->mutex);
    got->changed.wait_for(lock, wait, [&] { return !got->replies.empty(); });
    if (got->replies.empty()) return std::nullopt;
    return got->replies.front();
  }

  // Member function bodies see the whole class, so post can use this type declared below it.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> replies;
  };

  // Answers the calls of "held" in the order they came, from this (not the main) thread.
  void answer_held(std::size_t n, const std::string& value) {
    // The n-th held answer is waited for for up to about 2 s, since the call may still be on its
    // way to the handler.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(held_mutex_);
        if (held_.size() > n) {
          // The answer is sent from the test thread while the loop runs on its own.
          held_[n].send(casement::reply_json(Json(value)));
          return;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no held call " << n;
  }

  // Each byte depends only on its offset, so any part can be checked against big_bytes without
  // keeping the whole list.
  static std::uint8_t big_byte(std::uint64_t at) {
    return static_cast<std::uint8_t>(at * 131 + (at >> 13));
  }
  static std::vector<std::uint8_t> big_bytes(std::uint64_t from, std::uint64_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = big_byte(from + i);
    return out;
  }

  std::mutex held_mutex_;
  std::vector<casement::CallAnswer> held_;
  std::atomic<std::uint64_t> source_read_{0};
  casement::testing::HeadlessBackend* backend_ = nullptr;
  casement::AppRef app_;
  std::thread loop_;
  std::atomic<int> dispatched_{0};
};

TEST_F(BridgeTest, RoutesByNameAndCapability) {
  // A JSON reply's text is its serialized JSON.
  EXPECT_EQ(route("get_ws_url", Json::object()).text, "\"wss://app.example/ws\"");
  auto unknown = route("Get_ws_url", Json::object());
  EXPECT_FALSE(unknown.ok);
  // Command names are case-sensitive.
  EXPECT_EQ(unknown.text, "Command Get_ws_url not found");

  auto echoed = route("plugin:sample|echo", {{"a", 1}});
  EXPECT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.text, "{\"a\":1}");
  EXPECT_EQ(route("plugin:sample|scoped", Json::object()).text, "[\"scope:1\"]");

  // A key with no grant, a denied key and a key granted to other windows are refused by the ACL. A
  // granted key with no handler is "not found".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"plugin:x|y", "Command plugin:x|y not allowed by ACL"},
      {"plugin:sample|denied", "Command plugin:sample|denied not allowed by ACL"},
      {"plugin:sample|other", "Command plugin:sample|other not allowed by ACL"},
      {"plugin:sample|missing", "Command plugin:sample|missing not found"},
      {"plugin:absent|thing", "Command plugin:absent|thing not found"},
      {"plugin:", "Command plugin: not allowed by ACL"},
  };
  for (const auto& [key, text] : refused) {
    auto reply = route(key, Json::object());
    EXPECT_FALSE(reply.ok) << key;
    EXPECT_EQ(reply.text, text);
  }
  // Granted keys hold only for local pages in the window "main".
  EXPECT_EQ(route("plugin:sample|echo", Json::object(), false).text,
            "Command plugin:sample|echo not allowed by ACL");
  EXPECT_EQ(route("plugin:sample|echo", Json::object(), true, "other").text,
            "Command plugin:sample|echo not allowed by ACL");
}

TEST_F(BridgeTest, ServesTheIsolationPageOnlyIntoTheLocalPage) {
  const std::string page = std::string(casement::kIsolationScheme) + "://" +
                           std::string(quillmoor::config::isolation_origin_name()) + "/index.html";
  // The fetch comes from the main window while it shows the front-end page. The frame is therefore
  // filled with that origin and served.
  auto response = backend_->fetch(page, "GET", "main");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  // The frame answers the page that asked: here the front-end address.
  EXPECT_NE(response->body.find("data-main-origin=\"https://app.example\""), std::string::npos);

  // No page, or a page of another origin, gets nothing, and no key.
  auto nobody = backend_->fetch(page);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 404);
  backend_->simulate_navigation("main", "https://evil.example/");
  auto evil = backend_->fetch(page, "GET", "main");
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 404);
  EXPECT_EQ(evil->body.find("data-key"), std::string::npos);
}

TEST_F(BridgeTest, PageScriptsCarryTheConfiguredInterface) {
  auto window = backend_->window("main");
  ASSERT_TRUE(window);
  const auto& scripts = window->page.init_scripts;
  // The first script carries the filled-in configuration, and each of the other 12 refers to
  // window.__CASEMENT__.
  ASSERT_EQ(scripts.size(), 13u);
  EXPECT_EQ(scripts[0].find("/*casement:config*/"), std::string::npos);
  EXPECT_NE(
      scripts[0].find(std::string(casement::kIsolationScheme) + "://" +
                      std::string(quillmoor::config::isolation_origin_name()) + "/index.html"),
      std::string::npos);
  EXPECT_NE(scripts[0].find("\"exposeGlobal\":true"), std::string::npos);
  // Not a development build: only the front-end origin calls.
  EXPECT_NE(scripts[0].find("\"localOrigins\":[\"https://app.example\"]"), std::string::npos);
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].find("window.__CASEMENT__"), std::string::npos) << i;
  }
}

TEST_F(BridgeTest, ASealedCallIsAnsweredThroughItsOwnMessage) {
  // Replies start with a one-letter tag: j for JSON text and e for error text as it stands.
  EXPECT_EQ(post(seal_json("get_ws_url", Json::object(), 41, 42).dump()),
            "j\"wss://app.example/ws\"");
  // A rejection is its text as it stands.
  EXPECT_EQ(post(seal_json("fails", Json::object(), 43, 44).dump()),
            "eit \"failed\"\u2028</script>");
  // A byte list crosses as Base64.
  EXPECT_EQ(post(seal_json("plugin:sample|bytes", Json::object()).dump()),
            std::string("b\x00\x01\x7E\x7F\x0C", 6));
  // Nothing is evaluated in the page for an answer.
  EXPECT_TRUE(backend_->window("main")->evaluated_scripts.empty());

  // Refused messages are never dispatched and get no reply.
  Json swapped = seal_json("get_ws_url", Json::object(), 45, 46);
  // The command was changed after sealing, so the message must be refused with no reply.
  swapped["cmd"] = "fails";
  const int before = dispatched_;
  EXPECT_EQ(post(swapped.dump(), 300ms), std::nullopt);
  EXPECT_EQ(post("garbage", 300ms), std::nullopt);
  EXPECT_EQ(dispatched_, before);
  EXPECT_EQ(post(seal_json("get_ws_url", Json::object(), 47, 48).dump()),
            "j\"wss://app.example/ws\"");

  // Arguments that do not parse are answered with an error, alone or in a batch, and only
  // that call fails; it is never dispatched.
  const std::string bad_args = R"({"path":"/tmp/\ud800"})";
  // The one dispatch counted next is the get_ws_url call just above. The bad-arguments call adds
  // none.
  EXPECT_EQ(post(seal(kKey, "fails", 49, 50, "application/json", bytes_of(bad_args)).dump()),
            "einvalid args for command `fails`: the arguments are not valid JSON");
  EXPECT_EQ(dispatched_, before + 1);
  BatchPart bad{"fails", 51, 52, "application/json", bytes_of(bad_args)};
  // A batch reply is a JSON list of [callback, answer text] pairs. They are keyed by id here, so
  // no order is assumed.
  Json answers = Json::parse(
      post(seal_batch("page-1", {bad, json_part("get_ws_url", Json::object(), 53)}).dump())
          .value_or("null"));
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& entry : answers) by_id[entry[0].get<std::uint64_t>()] = entry[1];
  EXPECT_EQ(by_id, (std::map<std::uint64_t, std::string>{
                       {51, "einvalid args for command `fails`: the arguments are not valid JSON"},
                       {53, "j\"wss://app.example/ws\""}}));
  // The only new dispatch is the batch's get_ws_url.
  EXPECT_EQ(dispatched_, before + 2);
}

// A batch's reply carries what is ready when its calls have been routed; a slow call never
// holds it back, and its answer comes through the page's collect message.
TEST_F(BridgeTest, ABatchAnswersWhatIsReadyAndTheRestOnCollect) {
  const Json batch = seal_batch(
      "page-1", {json_part("held", Json::object(), 10), json_part("get_ws_url", Json::object(), 20),
                 json_part("fails", Json::object(), 30)});
  // The reply comes while the held call still waits; what it lacks, the collect brings.
  auto first = post(batch.dump());
  ASSERT_TRUE(first);
  Json answers = Json::parse(*first);
  const std::string collect = R"({"collect":"page-1"})";
  // Another page's token, or none, gets nothing.
  EXPECT_EQ(post(R"({"collect":"page-2"})", 300ms), std::nullopt);
  EXPECT_EQ(post(R"({"collect":5})", 300ms), std::nullopt);
  answer_held(0, "late");
  // A collect may bring only some answers, so the test collects until all three are in.
  while (answers.size() < 3) {
    auto more = post(collect);
    ASSERT_TRUE(more);
    for (auto& entry : Json::parse(*more)) answers.push_back(entry);
  }
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& entry : answers) by_id[entry[0].get<std::uint64_t>()] = entry[1];
  EXPECT_EQ(by_id, (std::map<std::uint64_t, std::string>{{10, "j\"late\""},
                                                         {20, "j\"wss://app.example/ws\""},
                                                         {30, "eit \"failed\"\u2028</script>"}}));
  // The collect message waits for the next answer.
  EXPECT_EQ(post(seal_batch("page-1", {json_part("held", Json::object(), 40),
                                       json_part("get_ws_url", Json::object(), 50)})
                     .dump()),
            "[[50,\"j\\\"wss://app.example/ws\\\"\"]]");
  // The collect is sent before the answer exists and must wait for it rather than reply empty.
  auto waiting = std::async(std::launch::async, [&] { return post(collect); });
  std::this_thread::sleep_for(50ms);
  answer_held(1, "two");
  EXPECT_EQ(waiting.get(), "[[40,\"j\\\"two\\\"\"]]");
  EXPECT_TRUE(backend_->window("main")->evaluated_scripts.empty());
}

// A page with another token holds the window: what the one before left is dropped.
TEST_F(BridgeTest, LateAnswersOfAPageThatHasGoneAreDropped) {
  EXPECT_EQ(post(seal_batch("page-1", {json_part("held", Json::object(), 10),
                                       json_part("get_ws_url", Json::object(), 20)})
                     .dump()),
            "[[20,\"j\\\"wss://app.example/ws\\\"\"]]");
  // A batch under a new token takes over the window from page-1.
  EXPECT_EQ(post(seal_batch("page-2", {json_part("get_ws_url", Json::object(), 30),
                                       json_part("get_ws_url", Json::object(), 40)})
                     .dump()),
            "[[30,\"j\\\"wss://app.example/ws\\\"\"],[40,\"j\\\"wss://app.example/ws\\\"\"]]");
  // This answer belongs to page-1, which no longer holds the window, so it must be dropped.
  answer_held(0, "late");
  EXPECT_EQ(post(R"({"collect":"page-1"})", 300ms), std::nullopt);
  auto waiting =
      std::async(std::launch::async, [&] { return post(R"({"collect":"page-2"})", 300ms); });
  EXPECT_EQ(waiting.get(), std::nullopt);  // nothing of page-1's reaches page-2
  // A refused batch dispatches nothing.
  Json edited = seal_batch("page-2", {json_part("fails", Json::object(), 50),
                                      json_part("get_ws_url", Json::object(), 60)});
  // Swapping the calls changes the sealed list, so the batch is refused before any call is
  // dispatched.
  std::swap(edited["calls"][0], edited["calls"][1]);
  const int before = dispatched_;
  EXPECT_EQ(post(edited.dump(), 300ms), std::nullopt);
  EXPECT_EQ(dispatched_, before);
}

// A new document in the window (here the same address again, as a reload) drops what the page
// before it left, also an answer that comes after.
TEST_F(BridgeTest, LateAnswersGoWhenANewPageCommits) {
  EXPECT_EQ(post(seal_batch("page-1", {json_part("held", Json::object(), 10),
                                       json_part("get_ws_url", Json::object(), 20)})
                     .dump()),
            "[[20,\"j\\\"wss://app.example/ws\\\"\"]]");
  // Even a reload of the same address counts as a new document.
  backend_->simulate_navigation("main", "https://app.example/");
  answer_held(0, "late");
  EXPECT_EQ(post(R"({"collect":"page-1"})", 300ms), std::nullopt);
}

// The bytes of a byte reply's text after its tag, read one bit at a time as the page script
// reads them: groups of eight characters, the last one holding the others' high bits.
std::optional<std::vector<std::uint8_t>> bytes_of_answer(std::string_view text) {
  // Each group has up to seven data characters and then one character whose bit k is the high bit
  // of data byte k. For example, byte 0x80 is written as 0x00 followed by 0x01.
  if (text.empty() || text[0] != 'b') return std::nullopt;
  text.remove_prefix(1);
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < text.size(); at += 8) {
    const std::string_view group = text.substr(at, 8);
    // A group needs at least one data character before its high-bit character.
    if (group.size() < 2) return std::nullopt;  // no group is a lone character
    const auto high = static_cast<unsigned char>(group.back());
    for (std::size_t k = 0; k + 1 < group.size(); ++k) {
      const auto low = static_cast<unsigned char>(group[k]);
      out.push_back(static_cast<std::uint8_t>(low | (((high >> k) & 1U) << 7)));
    }
  }
  return out;
}

// A byte list larger than one part is answered with its size and a name; each part is read
// from the source only when the page asks for it, one after another, and the list is then gone.
TEST_F(BridgeTest, ALargeByteListGoesInPartsReadAsTheyAreAskedFor) {
  constexpr std::uint64_t kPart = casement::kBytePartSize;
  // Up to one part, the list goes whole in the call's reply, as in a batch's list.
  auto whole = post(seal_json("big", Json{{"size", kPart}}).dump());
  ASSERT_TRUE(whole);
  EXPECT_EQ(bytes_of_answer(*whole), big_bytes(0, kPart));
  auto in_batch =
      Json::parse(post(seal_batch("page-1", {json_part("big", Json{{"size", 2 * kPart + 5}}, 10),
                                             json_part("get_ws_url", Json::object(), 20)})
                           .dump())
                      .value_or("null"));
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& entry : in_batch) by_id[entry[0].get<std::uint64_t>()] = entry[1];
  // Within a batch, even a list of more than two parts goes whole, as "B" and Base64.
  EXPECT_EQ(by_id[10], "B" + b64(big_bytes(0, 2 * kPart + 5)));

  source_read_ = 0;
  const std::uint64_t size = 2 * kPart + 5;
  // Past one part, the reply is "p", the size, a comma and a name for asking for the parts.
  auto started = post(seal_json("big", Json{{"size", size}}).dump());
  ASSERT_TRUE(started);
  const std::string prefix = "p" + std::to_string(size) + ",";
  ASSERT_TRUE(started->starts_with(prefix)) << started->substr(0, 40);
  const std::string ask = Json{{"part", started->substr(prefix.size())}}.dump();
  // Nothing has been read before the first ask.
  EXPECT_EQ(source_read_, 0u);
  // Each ask reads one more part: kPart bytes, kPart bytes, then the last 5. The total read grows
  // by exactly that each time.
  for (std::uint64_t from = 0; from < size; from += kPart) {
    auto part = post(ask);
    ASSERT_TRUE(part);
    EXPECT_EQ(bytes_of_answer(*part), big_bytes(from, std::min(kPart, size - from))) << from;
    EXPECT_EQ(source_read_, std::min(from + kPart, size));
  }
  const std::string gone = "ethe byte list's remaining parts are no longer kept";
  // Once the last part has been sent, the name no longer works.
  EXPECT_EQ(post(ask), gone);
  EXPECT_EQ(source_read_, size);
  EXPECT_TRUE(backend_->window("main")->evaluated_scripts.empty());
}

TEST_F(BridgeTest, ALargeByteListThatFailsOrIsLeftIsNoLongerKept) {
  constexpr std::uint64_t kPart = casement::kBytePartSize;
  const std::string gone = "ethe byte list's remaining parts are no longer kept";
  auto start = [&](Json body) {
    auto reply = post(seal_json("big", std::move(body)).dump()).value_or("");
    const auto comma = reply.find(',');
    EXPECT_TRUE(reply.starts_with("p") && comma != std::string::npos) << reply.substr(0, 40);
    return Json{{"part", comma == std::string::npos ? "" : reply.substr(comma + 1)}}.dump();
  };
  // A part that cannot be read answers the source's text, and the rest is dropped.
  const std::string failing = start(Json{{"size", 3 * kPart}, {"fail_at", kPart + 1}});
  EXPECT_EQ(bytes_of_answer(post(failing).value_or("")), big_bytes(0, kPart));
  EXPECT_EQ(post(failing), "eit broke at " + std::to_string(kPart));
  EXPECT_EQ(post(failing), gone);

  // Names that were never given, and asks that are not one.
  for (const std::string& text :
       {std::string(R"({"part":"nope"})"), std::string(R"({"part":5})"),
        std::string(R"({"part":"a","b":1})"), std::string(R"({"part":)")}) {
    EXPECT_EQ(post(text), gone) << text;
  }

  // Of lists the page leaves, it keeps the last eight: the oldest goes first.
  std::vector<std::string> left;
  // Nine lists are started and none is read. The first is dropped, and each of the other eight
  // still gives its first kPart bytes.
  for (int i = 0; i < 9; ++i) left.push_back(start(Json{{"size", kPart + 1}}));
  EXPECT_EQ(post(left[0]), gone);
  for (int i = 1; i < 9; ++i)
    EXPECT_EQ(bytes_of_answer(post(left[i]).value_or("")), big_bytes(0, kPart)) << i;

  // A new document drops what the page before it was still taking.
  const std::string before_reload = start(Json{{"size", kPart + 1}});
  // A new document drops the pending list even though it was never read.
  backend_->simulate_navigation("main", "https://app.example/");
  EXPECT_EQ(post(before_reload), gone);
}

TEST(PageAnswerText, EachFormOfReply) {
  EXPECT_EQ(casement::page_answer_text(casement::reply_json(Json{{"a", 1}})), "j{\"a\":1}");
  // An empty raw JSON body is answered as "null".
  EXPECT_EQ(casement::page_answer_text(casement::reply_raw_json("")), "jnull");
  EXPECT_EQ(casement::page_answer_text(casement::reply_error("")), "e");
  EXPECT_EQ(casement::page_answer_text(casement::reply_bytes({})), "b");
  // The edge bytes, written out: low bits, then the high bits of bytes 2 and 3.
  EXPECT_EQ(casement::page_answer_text(casement::reply_bytes({0x00, 0x7F, 0x80, 0xFF})),
            std::string("b\x00\x7F\x00\x7F\x0C", 6));
  // Inside a batch's JSON list, Base64.
  std::vector<std::uint8_t> all(256 * 3 + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(casement::page_answer_text(casement::reply_bytes(all), casement::ByteForm::Base64),
            "B" + b64(all));
  EXPECT_EQ(casement::page_answer_text(casement::reply_bytes({}), casement::ByteForm::Base64), "B");
}

// Every length of a last group and of whole groups, the edge bytes in every place of a group,
// and a large list of every byte value: the text is ASCII (the script engine then keeps it at
// one byte per character), one character per seven bits and a bit, and reads back intact.
TEST(PageAnswerText, ByteListsAsAsciiText) {
  const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0xFF, 0x01, 0xFE, 0x40};
  std::vector<std::vector<std::uint8_t>> lists;
  // Lengths 1 to 22 cover three whole groups and every remainder. Each length gets a mixed list,
  // an all-0xFF list and an all-0x80 list.
  for (std::size_t n = 1; n <= 22; ++n) {
    std::vector<std::uint8_t> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = edges[(i + n) % std::size(edges)];
    lists.push_back(list);
    lists.emplace_back(n, 0xFF);
    lists.emplace_back(n, 0x80);
  }
  std::vector<std::uint8_t> large((std::size_t{3} << 20) + 5);
  std::uint32_t x = 2463534242U;
  // Xorshift fills the large list with varied bytes. Its first 256 bytes are then set to every
  // byte value.
  for (auto& b : large) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 11);
  }
  for (std::size_t i = 0; i < 256; ++i) large[i] = static_cast<std::uint8_t>(i);
  lists.push_back(large);

  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    const std::string text = casement::page_answer_text(casement::reply_bytes(list));
    // The tag adds 1 character, each 7 bytes add 8, and a leftover r adds r + 1. For example, 10
    // bytes give 1 + 8 + 4 = 13 characters.
    EXPECT_EQ(text.size(), 1 + list.size() / 7 * 8 + (list.size() % 7 ? list.size() % 7 + 1 : 0));
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(bytes_of_answer(text), list);
  }
}

// A sealed call taken from the local page opens anywhere; it is served only while the window
// shows the local page, and refused unread, whatever its size, otherwise.
TEST_F(BridgeTest, OnlyTheLocalPageIsServed) {
  // The seal is checked to work once while the local page is shown.
  const std::string sealed = seal_json("get_ws_url", Json::object()).dump();
  ASSERT_TRUE(post(sealed));
  const int before = dispatched_;

  // For each page that is not local, the same seal is refused without a reply or a dispatch.
  for (const char* page : {"https://evil.example/", "https://app.example.evil.example/",
                           "http://app.example/", "about:blank", ""}) {
    backend_->simulate_navigation("main", page);
    EXPECT_EQ(post(sealed, 200ms), std::nullopt) << page;
  }
  EXPECT_EQ(dispatched_, before);

  // A local page with another path and a query is served.
  backend_->simulate_navigation("main", "https://app.example/chat?x=1");
  EXPECT_TRUE(post(sealed));

  // Too large: refused before it is parsed (trailing blanks keep it a valid seal).
  casement::PageMessage huge;
  huge.window_label = "main";
  huge.page_url = "https://app.example/";
  // The message is built directly with an exact local page. Its size alone, over
  // kMaxPageMessageBytes, must stop it before parsing, so nothing is dispatched or replied.
  huge.text = sealed + std::string(casement::kMaxPageMessageBytes, ' ');
  std::atomic<bool> replied{false};
  huge.reply = [&](std::string) { replied = true; };
  const int served = dispatched_;
  casement::handle_page_message(app_, std::move(huge));
  EXPECT_EQ(dispatched_, served);
  EXPECT_FALSE(replied);
}

TEST_F(BridgeTest, EventsGoIntoLocalPagesOnly) {
  // The event goes into the page as a script. It emits the payload only if the page's origin is
  // the front end's.
  casement::deliver_event_to_pages(app_, "quillmoor:unread-count", R"({"total":2,"channels":[]})");
  auto delivered = script(0);
  ASSERT_TRUE(delivered);
  EXPECT_THAT(*delivered, ::testing::HasSubstr(
                              "emit(\"quillmoor:unread-count\",{\"total\":2,\"channels\":[]})"));
  EXPECT_THAT(*delivered, ::testing::HasSubstr("window.location.origin===\"https://app.example\""));

  // Payloads that are not JSON never reach a script.
  casement::deliver_event_to_pages(app_, "quillmoor:bg-sync", "1);alert(1");
  casement::deliver_event_to_pages(app_, "quillmoor:bg-sync", "{\"detail\":null}");
  auto next = script(1);
  ASSERT_TRUE(next);
  EXPECT_THAT(*next, ::testing::HasSubstr("emit(\"quillmoor:bg-sync\",{\"detail\":null})"));
}

}  // namespace
