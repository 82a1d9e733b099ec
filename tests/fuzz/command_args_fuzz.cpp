// The command argument reader: any body the page can send (JSON of any shape, or a raw byte
// body), read under a key of the input's choosing as every kind of argument. Each read gives
// the value the body holds or the reader's rejection text, never a crash.
#include <casement/ipc.hpp>

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

const casement::Json* member(const casement::CommandCall& call, const std::string& key) {
  const auto* body = std::get_if<casement::Json>(&call.body);
  if (body == nullptr || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

// A rejection names the key and the command, and gives a reason.
template <class T>
void check_rejection(const casement::Expected<T>& read, const std::string& key) {
  if (read) return;
  const std::string prefix = "invalid args `" + key + "` for command `fuzz_command`: ";
  check(read.error().size() > prefix.size() && read.error().starts_with(prefix));
}

template <class U, bool optional>
void check_unsigned(const casement::CommandCall& call, const std::string& key) {
  const casement::Json* found = member(call, key);
  const bool raw = std::holds_alternative<casement::RawBody>(call.body);
  auto in_range = [&] {
    if (found->is_number_unsigned()) {
      return found->get<std::uint64_t>() <= std::numeric_limits<U>::max();
    }
    return found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(found->get<std::int64_t>()) <= std::numeric_limits<U>::max();
  };
  if constexpr (optional) {
    auto read = casement::read_command_arg<std::optional<U>>(call, "fuzz_command", key);
    check_rejection(read, key);
    if (raw) return check(!read);
    if (found == nullptr || found->is_null()) return check(read && !*read);
    check(static_cast<bool>(read) == in_range());
    if (read) check(**read == found->get<std::uint64_t>());
  } else {
    auto read = casement::read_command_arg<U>(call, "fuzz_command", key);
    check_rejection(read, key);
    if (raw || found == nullptr) return check(!read);
    check(static_cast<bool>(read) == in_range());
    if (read) check(*read == found->get<std::uint64_t>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The key first, up to a 0x00; then the body: raw bytes after a 0xff, else JSON text.
  std::size_t at = 0;
  while (at < size && data[at] != 0) ++at;
  const std::string key(reinterpret_cast<const char*>(data), at);
  const std::uint8_t* rest = data + std::min(at + 1, size);
  const std::size_t rest_size = size - std::min(at + 1, size);

  casement::CommandCall call;
  call.name = "fuzz_command";
  if (rest_size > 0 && rest[0] == 0xff) {
    call.body = casement::RawBody(rest + 1, rest + rest_size);
  } else {
    casement::Json parsed = casement::Json::parse(rest, rest + rest_size, nullptr, false);
    call.body = parsed.is_discarded() ? casement::Json::object() : std::move(parsed);
  }
  const casement::Json* found = member(call, key);
  const bool raw = std::holds_alternative<casement::RawBody>(call.body);

  auto text = casement::read_command_arg<std::string>(call, "fuzz_command", key);
  check_rejection(text, key);
  check(static_cast<bool>(text) == (!raw && found != nullptr && found->is_string()));
  if (text) check(*text == found->get_ref<const std::string&>());

  auto flag = casement::read_command_arg<bool>(call, "fuzz_command", key);
  check_rejection(flag, key);
  check(static_cast<bool>(flag) == (!raw && found != nullptr && found->is_boolean()));

  auto optional_flag = casement::read_command_arg<std::optional<bool>>(call, "fuzz_command", key);
  check_rejection(optional_flag, key);
  if (!raw && (found == nullptr || found->is_null())) check(optional_flag && !*optional_flag);

  check_unsigned<std::uint32_t, false>(call, key);
  check_unsigned<std::uint64_t, true>(call, key);
  check_unsigned<std::uint16_t, true>(call, key);

  if (found != nullptr) {
    const std::string typed = casement::invalid_arg_type_text("fuzz_command", key, *found, "a map");
    check(typed.find("invalid type: ") != std::string::npos);
  }
  return 0;
}

// The fatal stop flushes the log outputs; this target runs without the logging plug-in.
namespace casement::log {
void flush_log_outputs() {}
}  // namespace casement::log
