// The argument reader's rejection texts, the reply forms, and the answer part.
#include "support/command_fixture.hpp"

#include <casement/ipc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using casement::CommandCall;
using casement::Json;
using casement::read_command_arg;
using quillmoor::testing::make_call;
using quillmoor::testing::make_call_text;
using quillmoor::testing::ReplySink;

// Selects the target type that read_as asks read_command_arg for. The three Opt kinds read
// std::optional targets, so an absent key can come back as a success holding an empty optional.
enum class Kind { Text, U32, Bool, OptU64, OptBool, OptU16 };

// The value read, written back as JSON ("null" for a default), or the rejection text.
std::string read_as(Kind kind, const CommandCall& call, std::string_view key) {
  // Renders a plain result as text. A failure becomes "error: " plus the reader's text, and a
  // value becomes "ok: " plus its compact JSON dump, so a string shows quoted, e.g. ok: "hello".
  auto show = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error();
    return "ok: " + Json(*r).dump();
  };
  // The result has two layers: the outer one can fail, and the inner optional may be empty. An
  // empty inner optional is written as "null", so {} read as OptU64 gives "ok: null", the same
  // text a JSON null value would give.
  auto show_opt = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error();
    return "ok: " + (*r ? Json(**r).dump() : std::string("null"));
  };
  // Every read passes "cmd_x" as the command name and the caller's key, which is why each expected
  // rejection in the table carries kPrefix.
  switch (kind) {
    case Kind::Text:
      return show(read_command_arg<std::string>(call, "cmd_x", key));
    case Kind::U32:
      return show(read_command_arg<std::uint32_t>(call, "cmd_x", key));
    case Kind::Bool:
      return show(read_command_arg<bool>(call, "cmd_x", key));
    case Kind::OptU64:
      return show_opt(read_command_arg<std::optional<std::uint64_t>>(call, "cmd_x", key));
    case Kind::OptBool:
      return show_opt(read_command_arg<std::optional<bool>>(call, "cmd_x", key));
    case Kind::OptU16:
      return show_opt(read_command_arg<std::optional<std::uint16_t>>(call, "cmd_x", key));
  }
  // Reached only when kind holds none of the enumerators; the empty text cannot match any expected
  // row.
  return "";
}

// One table row: the target kind, the body text parsed as the call's JSON, and the exact text
// read_as must return.
struct ArgCase {
  Kind kind;
  const char* body;  // JSON text as the page sends it
  std::string expected;
};

// Every rejection starts with this prefix naming the key and the command, and the reader's own
// reason follows it. The table test always reads key "k".
const std::string kPrefix = "error: invalid args `k` for command `cmd_x`: ";

TEST(CommandArgs, ReadsOrRejectsWithTheReadersText) {
  // The rows cover several rules. Keys match case-sensitively, so "K" counts as missing. Extra
  // keys are ignored. Any number with a fraction or an exponent is a float and gets a type error,
  // not a range error. A body that is not an object reads as having no keys, so required kinds
  // fail and optional kinds give their default.
  const std::vector<ArgCase> cases = {
      // text
      {Kind::Text, R"({"k":"hello"})", R"(ok: "hello")"},
      {Kind::Text, R"({"k":"  padded  "})", R"(ok: "  padded  ")"},
      {Kind::Text, R"({"k":""})", R"(ok: "")"},
      {Kind::Text, R"({})", kPrefix + "command cmd_x missing required key k"},
      {Kind::Text, R"({"K":"case"})", kPrefix + "command cmd_x missing required key k"},
      {Kind::Text, R"({"k":null})", kPrefix + "invalid type: null, expected a string"},
      {Kind::Text, R"({"k":true})", kPrefix + "invalid type: boolean `true`, expected a string"},
      {Kind::Text, R"({"k":3})", kPrefix + "invalid type: integer `3`, expected a string"},
      {Kind::Text, R"({"k":-3})", kPrefix + "invalid type: integer `-3`, expected a string"},
      {Kind::Text, R"({"k":1.5})",
       kPrefix + "invalid type: floating point `1.5`, expected a string"},
      {Kind::Text, R"({"k":[1]})", kPrefix + "invalid type: sequence, expected a string"},
      {Kind::Text, R"({"k":{}})", kPrefix + "invalid type: map, expected a string"},
      // unsigned 32-bit
      {Kind::U32, R"({"k":0})", "ok: 0"},
      {Kind::U32, R"({"k":4294967295})", "ok: 4294967295"},
      {Kind::U32, R"({"k":3,"extra":true})", "ok: 3"},
      {Kind::U32, R"({})", kPrefix + "command cmd_x missing required key k"},
      {Kind::U32, R"({"k":-1})", kPrefix + "invalid value: integer `-1`, expected u32"},
      {Kind::U32, R"({"k":4294967296})",
       kPrefix + "invalid value: integer `4294967296`, expected u32"},
      {Kind::U32, R"({"k":"3"})", kPrefix + R"(invalid type: string "3", expected u32)"},
      {Kind::U32, R"({"k":null})", kPrefix + "invalid type: null, expected u32"},
      {Kind::U32, R"({"k":1.5})", kPrefix + "invalid type: floating point `1.5`, expected u32"},
      {Kind::U32, R"({"k":5.0})", kPrefix + "invalid type: floating point `5.0`, expected u32"},
      {Kind::U32, R"({"k":1e3})", kPrefix + "invalid type: floating point `1000.0`, expected u32"},
      // An exponent makes a float whatever the value: never an integer out of range.
      {Kind::U32, R"({"k":1e20})",
       kPrefix + "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {Kind::U32, R"({"k":-2.5E-7})",
       kPrefix + "invalid type: floating point `-0.00000025`, expected u32"},
      {Kind::U32, R"({"k":false})", kPrefix + "invalid type: boolean `false`, expected u32"},
      // boolean
      {Kind::Bool, R"({"k":true})", "ok: true"},
      {Kind::Bool, R"({"k":false})", "ok: false"},
      {Kind::Bool, R"({"k":1})", kPrefix + "invalid type: integer `1`, expected a boolean"},
      {Kind::Bool, R"({"k":"true"})",
       kPrefix + R"(invalid type: string "true", expected a boolean)"},
      {Kind::Bool, R"({"k":null})", kPrefix + "invalid type: null, expected a boolean"},
      // optional unsigned 64-bit: absent and null are the default
      {Kind::OptU64, R"({})", "ok: null"},
      {Kind::OptU64, R"({"k":null})", "ok: null"},
      {Kind::OptU64, R"({"k":18446744073709551615})", "ok: 18446744073709551615"},
      {Kind::OptU64, R"({"k":-1})", kPrefix + "invalid value: integer `-1`, expected u64"},
      // Wider than 64 bits: the parser keeps such a number as a float.
      {Kind::OptU64, R"({"k":18446744073709551616})",
       kPrefix + "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {Kind::OptU64, R"({"k":-9223372036854775809})",
       kPrefix + "invalid type: floating point `-9223372036854775808.0`, expected u64"},
      {Kind::OptU64, R"({"k":30.5})",
       kPrefix + "invalid type: floating point `30.5`, expected u64"},
      {Kind::OptU64, R"({"k":"30"})", kPrefix + R"(invalid type: string "30", expected u64)"},
      // optional boolean
      {Kind::OptBool, R"({})", "ok: null"},
      {Kind::OptBool, R"({"k":null})", "ok: null"},
      {Kind::OptBool, R"({"k":false})", "ok: false"},
      {Kind::OptBool, R"({"k":0})", kPrefix + "invalid type: integer `0`, expected a boolean"},
      // optional unsigned 16-bit
      {Kind::OptU16, R"({"k":65535})", "ok: 65535"},
      {Kind::OptU16, R"({"k":65536})", kPrefix + "invalid value: integer `65536`, expected u16"},
      {Kind::OptU16, R"({"k":80.5})",
       kPrefix + "invalid type: floating point `80.5`, expected u16"},
      {Kind::OptU16, R"({"k":"80"})", kPrefix + R"(invalid type: string "80", expected u16)"},
      // a body that is not an object has no keys
      {Kind::Text, R"([1,2])", kPrefix + "command cmd_x missing required key k"},
      {Kind::U32, R"("k")", kPrefix + "command cmd_x missing required key k"},
      {Kind::OptU16, R"(null)", "ok: null"},
      {Kind::OptBool, R"(7)", "ok: null"},
  };
  // One sink is shared by every call, so the final count covers all reads in the table.
  auto sink = std::make_shared<ReplySink>();
  for (const ArgCase& c : cases) {
    // make_call_text parses the body text itself, so numbers keep the parser's own types. For
    // example, 4294967296 stays an integer and fails as an out-of-range value for u32, while 1e3
    // becomes the float 1000.0 and fails as the wrong type.
    CommandCall call = make_call_text("cmd_x", c.body, sink);
    EXPECT_EQ(read_as(c.kind, call, "k"), c.expected) << "body " << c.body;
  }
  // Reading an argument never sends a reply, so after the whole table the sink must still hold
  // none.
  EXPECT_EQ(sink->count(), 0u) << "reading arguments answers nothing";
}

TEST(CommandArgs, BytesBodyRejectsEveryKindOptionalOnesToo) {
  auto sink = std::make_shared<ReplySink>();
  // A bytes body has no keys. Every read fails with the same bytes-payload reason, including the
  // optional kinds that accept a missing key from a JSON body.
  CommandCall call = make_call("read_dropped_file", casement::RawBody{1, 2, 3}, sink);
  // The reason names the command twice, once in the prefix and once in the reader's own sentence.
  const std::string reason =
      "invalid args `path` for command `read_dropped_file`: command read_dropped_file expected a "
      "value for key "
      "path but the IPC call used a bytes payload";
  auto text = read_command_arg<std::string>(call, "read_dropped_file", "path");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), reason);
  auto opt = read_command_arg<std::optional<std::uint16_t>>(call, "read_dropped_file", "path");
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error(), reason);
  auto opt_bool = read_command_arg<std::optional<bool>>(call, "read_dropped_file", "path");
  ASSERT_FALSE(opt_bool);
  EXPECT_EQ(opt_bool.error(), reason);
}

TEST(CommandArgs, StringsInTheReasonAreQuotedAndEscaped) {
  auto sink = std::make_shared<ReplySink>();
  // The value holds a quote and a newline. The reason must show it in escaped JSON form, so the
  // text stays on one line and the quote cannot end the shown string early.
  CommandCall call = make_call("c", Json{{"n", "a\"b\n"}}, sink);
  auto r = read_command_arg<std::uint32_t>(call, "c", "n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            R"(invalid args `n` for command `c`: invalid type: string "a\"b\n", expected u32)");
}

TEST(CommandArgs, IntegersBuiltInCodeAreReadLikeParsedOnes) {
  // Bodies built in code hold signed integers; the parser makes non-negative ones unsigned.
  auto sink = std::make_shared<ReplySink>();
  // Values built in code go through the same range check as parsed ones. 1 << 40 = 1099511627776
  // is above the u32 maximum of 4294967295, so the u32 read fails, but it fits an optional u64 and
  // reads back unchanged.
  CommandCall call = make_call("c", Json{{"a", 3}, {"b", -3}, {"c", std::int64_t{1} << 40}}, sink);
  EXPECT_EQ(*read_command_arg<std::uint32_t>(call, "c", "a"), 3u);
  EXPECT_EQ(read_command_arg<std::uint32_t>(call, "c", "b").error(),
            "invalid args `b` for command `c`: invalid value: integer `-3`, expected u32");
  EXPECT_EQ(
      read_command_arg<std::uint32_t>(call, "c", "c").error(),
      "invalid args `c` for command `c`: invalid value: integer `1099511627776`, expected u32");
  EXPECT_EQ(**read_command_arg<std::optional<std::uint64_t>>(call, "c", "c"),
            std::uint64_t{1} << 40);
}

TEST(Replies, AreCompactJsonOrTheRejectionText) {
  casement::Json value = {{"b", {1, 2}}, {"a", "x y"}, {"n", nullptr}};
  // reply_json dumps compactly, and Json keeps object keys sorted, so "a" is written before "b"
  // whatever order they were given in.
  casement::Reply r = casement::reply_json(value);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"({"a":"x y","b":[1,2],"n":null})");

  // OrderedJson keeps insertion order, so "zeta" stays ahead of "alpha" in the reply.
  casement::OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = casement::OrderedJson::array();
  EXPECT_EQ(casement::reply_json(ordered).text, R"({"zeta":1,"alpha":[]})");

  // A string whose text looks like an array is written as a quoted JSON string, not reparsed into
  // an array.
  EXPECT_EQ(casement::reply_json(Json("[]")).text, R"("[]")");
  EXPECT_EQ(casement::reply_json(Json(nullptr)).text, "null");

  casement::Reply e = casement::reply_error("Backend unreachable: x");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.text, "Backend unreachable: x");

  // A value that cannot be written becomes a rejection, not a crash.
  casement::Reply bad = casement::reply_json(Json(std::string("\xff")));
  // "\xff" alone is not valid UTF-8, so the dump cannot succeed. The reply must come back with ok
  // false and some reason text.
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.text.empty());
}

TEST(BytesToJsonArray, WritesEveryByteValue) {
  EXPECT_EQ(casement::bytes_to_json_array({}), "[]");
  const std::vector<std::uint8_t> few = {65, 66, 10};
  EXPECT_EQ(casement::bytes_to_json_array(few), "[65,66,10]");
  const std::vector<std::uint8_t> edges = {0, 127, 128, 255};
  EXPECT_EQ(casement::bytes_to_json_array(edges), "[0,127,128,255]");

  // 768 bytes cycle through 0 to 255 three times. The expected text is the dump of a Json array
  // built from the same bytes, so every byte value's written form is checked.
  std::vector<std::uint8_t> all(256 * 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  Json expected = Json::array();
  for (std::uint8_t b : all) expected.push_back(b);
  EXPECT_EQ(casement::bytes_to_json_array(all), expected.dump());
}

TEST(CallAnswer, DeliversOnceFromAnyThread) {
  auto sink = std::make_shared<ReplySink>();
  CommandCall call = make_call("c", Json::object(), sink);
  // The answer is moved out of the call into the worker thread. The reply sent there must still
  // reach the sink, and a count of one shows it was delivered exactly once.
  std::thread worker(
      [answer = std::move(call.answer)]() mutable { answer.send(casement::reply_json(Json(7))); });
  worker.join();
  auto reply = sink->wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->text, "7");
  EXPECT_EQ(sink->count(), 1u);
}

TEST(CallAnswerDeathTest, SecondAnswerStopsTheProcess) {
  // The threadsafe style re-runs the test binary to execute the death statement, which matters
  // here because the statement itself starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A second send on the same CallAnswer must end the process, and stderr must contain "command
  // answered twice".
  EXPECT_DEATH(
      {
        casement::CallAnswer answer([](casement::Reply) {});
        answer.send(casement::reply_json(Json(1)));
        answer.send(casement::reply_json(Json(2)));
      },
      "command answered twice");
}

// Whichever thread sends first delivers its reply, and the other send must abort. The statement
// therefore dies on every run, whatever the scheduling.
TEST(CallAnswerDeathTest, RacingAnswersLetExactlyOneThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two threads answer the same call: one reply is delivered, the other stops the process.
  EXPECT_DEATH(
      {
        std::atomic<int> delivered{0};
        auto state = std::make_shared<casement::CallAnswer>([&](casement::Reply) { delivered++; });
        std::thread a([&] { state->send(casement::reply_json(Json(1))); });
        std::thread b([&] { state->send(casement::reply_json(Json(2))); });
        a.join();
        b.join();
      },
      "command answered twice");
}

}  // namespace
