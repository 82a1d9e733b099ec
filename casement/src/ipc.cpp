/*
 * Builds the Reply values that commands answer with, makes sure each call is answered only once,
 * reads typed arguments out of a call's JSON body, and writes byte lists as JSON number arrays.
 * CallAnswer and AnswerRescue both race on the `answered` flag of one detail::AnswerState, and
 * whichever first moves it away from No takes the deliver function. After a rescue has answered, a
 * later command answer is dropped, and a second command answer stops the process. Every
 * read_command_arg specialisation goes through look_up and then a converter, so a bytes body, a
 * missing key or a wrong value all give the same "invalid args" wording.
 */
#include "casement/ipc.hpp"

#include "casement/fatal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace casement {

// dump throws when a string in the value is not valid UTF-8, and that case becomes an error reply
// instead of escaping to the caller.
Reply reply_json(const Json& value) {
  try {
    return Reply{true, value.dump(), std::nullopt};
  } catch (const Json::exception& e) {
    return Reply{false, std::string("failed to serialize the reply: ") + e.what(), std::nullopt};
  }
}

Reply reply_json(const OrderedJson& value) {
  try {
    return Reply{true, value.dump(), std::nullopt};
  } catch (const OrderedJson::exception& e) {
    return Reply{false, std::string("failed to serialize the reply: ") + e.what(), std::nullopt};
  }
}

// The text is passed on unchecked, so the caller must supply it as JSON already.
Reply reply_raw_json(std::string compact_json) {
  return Reply{true, std::move(compact_json), std::nullopt};
}

Reply reply_error(std::string message) {
  return Reply{false, std::move(message), std::nullopt};
}

// A bytes reply carries empty text, and its bytes go in the third field.
Reply reply_bytes(std::vector<std::uint8_t> bytes) {
  return Reply{true, {}, std::move(bytes)};
}

// The source is held through a shared pointer to const, so several holders can read it without
// copying it.
Reply reply_byte_source(ByteSource source) {
  Reply reply;
  reply.byte_source = std::make_shared<const ByteSource>(std::move(source));
  return reply;
}

CallAnswer::CallAnswer(std::function<void(Reply)> deliver)
    : state_(std::make_shared<detail::AnswerState>()) {
  state_->deliver = std::move(deliver);
}

// A default-made answer without state has no channel, which counts as misuse and stops the
// process.
void CallAnswer::send(Reply reply) {
  if (!state_) abort_with_message("command answered without a reply channel");
  auto was = detail::Answered::No;
  if (!state_->answered.compare_exchange_strong(was, detail::Answered::ByCommand,
                                                std::memory_order_acq_rel)) {
    // The boundary answered for the command when it threw; this late answer is for nobody.
    if (was == detail::Answered::ByRescue) return;
    abort_with_message("command answered twice");
  }
  // Only the one sender that won the exchange gets here.
  auto deliver = std::move(state_->deliver);
  if (deliver) deliver(std::move(reply));
}

// True only when this rescue is the one that delivered; false when there is no state or someone
// has already answered.
bool AnswerRescue::answer(Reply reply) const {
  if (!state_) return false;
  auto was = detail::Answered::No;
  if (!state_->answered.compare_exchange_strong(was, detail::Answered::ByRescue,
                                                std::memory_order_acq_rel)) {
    return false;
  }
  auto deliver = std::move(state_->deliver);
  if (deliver) deliver(std::move(reply));
  return true;
}

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

enum class Found { Bytes, Absent, Value };

struct Lookup {
  Found found = Found::Absent;
  const Json* value = nullptr;
};

// A raw bytes body has no keys to look in, so every key reports Bytes. A JSON body that is not an
// object reports every key as absent.
Lookup look_up(const CommandCall& call, std::string_view key) {
  if (std::holds_alternative<RawBody>(call.body)) return {Found::Bytes, nullptr};
  const Json& body = std::get<Json>(call.body);
  if (!body.is_object()) return {Found::Absent, nullptr};
  auto it = body.find(key);
  if (it == body.end()) return {Found::Absent, nullptr};
  return {Found::Value, &*it};
}

std::string bytes_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" expected a value for key ").append(key);
  text.append(" but the IPC call used a bytes payload");
  return text;
}

std::string missing_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

// A float as the reader shows it: every digit written out, never an exponent, and always
// with a decimal point ("1000.0", "1.5", "100000000000000000000.0").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest digits that read back as `d`, in fixed notation: at most 309 digits before
  // the point and 324 after it.
  char buf[400];
  // Fixed format without a precision writes the shortest digits that round-trip: 1000.0 gives
  // "1000", which becomes "1000.0" below, and 1.5 stays "1.5". If the call fails, the text is
  // empty.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      // Quoted with JSON escapes. The replace handler swaps invalid UTF-8 for a replacement
      // character, so describing a bad argument cannot throw.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string type_reason(const Json& v, std::string_view expected) {
  std::string text = "invalid type: " + describe_found(v) + ", expected ";
  text.append(expected);
  return text;
}

std::string value_reason(std::string found, std::string_view expected) {
  std::string text = "invalid value: " + found + ", expected ";
  text.append(expected);
  return text;
}

template <class U>
Expected<U> to_unsigned(const Json& v, std::string_view expected) {
  // The limit is widened to 64 bits so the checks below compare both integer kinds against it.
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      std::uint64_t x = v.get<std::uint64_t>();
      // Out of range is a value error, not a type error. For example, 70000 read as u16 gives
      // "invalid value: integer `70000`, expected u16".
      if (x > max) return Error{value_reason("integer `" + std::to_string(x) + "`", expected)};
      return static_cast<U>(x);
    }
    case Json::value_t::number_integer: {
      std::int64_t x = v.get<std::int64_t>();
      // A negative integer is also a value error: -1 read as u32 fails here.
      if (x < 0 || static_cast<std::uint64_t>(x) > max) {
        return Error{value_reason("integer `" + std::to_string(x) + "`", expected)};
      }
      return static_cast<U>(x);
    }
    default:
      // Floats included: the parser makes a float of every number written with a fraction
      // or an exponent, and of every integer too wide for 64 bits, so "5.0", "1e3" and
      // "1e20" are all of another sort than an integer.
      return Error{type_reason(v, expected)};
  }
}

// Each of the three failures (bytes body, missing key, bad value) is wrapped in invalid_args, so
// it names both the key and the command.
template <class T, class Convert>
Expected<T> read_required(const CommandCall& call, std::string_view command, std::string_view key,
                          Convert convert) {
  Lookup l = look_up(call, key);
  if (l.found == Found::Bytes) return Error{invalid_args(command, key, bytes_reason(command, key))};
  if (l.found == Found::Absent)
    return Error{invalid_args(command, key, missing_reason(command, key))};
  Expected<T> value = convert(*l.value);
  if (!value) return Error{invalid_args(command, key, value.error())};
  return value;
}

template <class T, class Convert>
Expected<std::optional<T>> read_optional(const CommandCall& call, std::string_view command,
                                         std::string_view key, Convert convert) {
  Lookup l = look_up(call, key);
  if (l.found == Found::Bytes) return Error{invalid_args(command, key, bytes_reason(command, key))};
  // A key that is present but null counts the same as a missing one and gives an empty optional. A
  // bytes body is still an error.
  if (l.found == Found::Absent || l.value->is_null()) return std::optional<T>{};
  Expected<T> value = convert(*l.value);
  if (!value) return Error{invalid_args(command, key, value.error())};
  return std::optional<T>{std::move(value).value()};
}

Expected<std::string> to_string_arg(const Json& v) {
  if (!v.is_string()) return Error{type_reason(v, "a string")};
  return v.get<std::string>();
}

Expected<bool> to_bool_arg(const Json& v) {
  if (!v.is_boolean()) return Error{type_reason(v, "a boolean")};
  return v.get<bool>();
}

}  // namespace

std::string invalid_arg_type_text(std::string_view command, std::string_view key, const Json& found,
                                  std::string_view expected) {
  return invalid_args(command, key, type_reason(found, expected));
}

template <>
Expected<std::string> read_command_arg(const CommandCall& call, std::string_view command,
                                       std::string_view key) {
  return read_required<std::string>(call, command, key, to_string_arg);
}

template <>
Expected<std::uint32_t> read_command_arg(const CommandCall& call, std::string_view command,
                                         std::string_view key) {
  return read_required<std::uint32_t>(
      call, command, key, [](const Json& v) { return to_unsigned<std::uint32_t>(v, "u32"); });
}

template <>
Expected<bool> read_command_arg(const CommandCall& call, std::string_view command,
                                std::string_view key) {
  return read_required<bool>(call, command, key, to_bool_arg);
}

template <>
Expected<std::optional<std::uint64_t>> read_command_arg(const CommandCall& call,
                                                        std::string_view command,
                                                        std::string_view key) {
  return read_optional<std::uint64_t>(
      call, command, key, [](const Json& v) { return to_unsigned<std::uint64_t>(v, "u64"); });
}

template <>
Expected<std::optional<bool>> read_command_arg(const CommandCall& call, std::string_view command,
                                               std::string_view key) {
  return read_optional<bool>(call, command, key, to_bool_arg);
}

template <>
Expected<std::optional<std::uint16_t>> read_command_arg(const CommandCall& call,
                                                        std::string_view command,
                                                        std::string_view key) {
  return read_optional<std::uint16_t>(
      call, command, key, [](const Json& v) { return to_unsigned<std::uint16_t>(v, "u16"); });
}

namespace {

// "0," .. "255," packed four bytes each (unused tail bytes are never kept), with lengths.
struct ByteTexts {
  // Each entry has room for the widest text, "255,", which is four characters. Shorter entries are
  // zero-padded, and `length` gives the used part.
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};

  // Worked at compile time: 7 gives "7," with length 2, 42 gives "42," with length 3, and 200
  // gives "200," with length 4.
  constexpr ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + (b / 10) % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      text[b][n++] = ',';
      length[b] = static_cast<std::uint8_t>(n);
    }
  }
};

constexpr ByteTexts kByteTexts;

}  // namespace

std::string bytes_to_json_array(std::span<const std::uint8_t> bytes) {
  // An empty list has no trailing comma to turn into ']', so it is answered here.
  if (bytes.empty()) return "[]";
  // Exact size first: 2 + (b >= 10) + (b >= 100) per byte, which vectorises well.
  std::size_t total = 1;
  // The count starts at 1 for '['. Each byte adds its digits plus one comma, and the last comma
  // later becomes ']'. For {7, 200}: 1 + 2 + 4 = 7, which is the length of "[7,200]".
  for (std::uint8_t b : bytes) total += 2u + (b >= 10) + (b >= 100);
  std::string out;
  // Four bytes are copied per element, so up to three bytes of slack past the end.
  out.resize(total + 3);
  char* p = out.data();
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, kByteTexts.text[b].data(), 4);
    p += kByteTexts.length[b];
  }
  // p stands just after the last comma written.
  p[-1] = ']';  // the last comma
  // Cuts off the slack and any padding copied into it.
  out.resize(total);
  return out;
}

}  // namespace casement
