// One call from the page, the part that answers it, the argument reader and the reply forms.
#pragma once

#include "casement/app.hpp"
#include "casement/json.hpp"
#include "casement/result.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace casement {

// A byte list read where it lies, as it is taken: a large one is never held whole here.
struct ByteSource {
  std::uint64_t size = 0;  // bytes in all
  // Fills `into` with the bytes from `offset` on (the caller stays within `size`), or gives the
  // rejection text. Called from any thread, one call at a time.
  std::function<std::optional<std::string>(std::uint64_t offset, std::span<std::uint8_t> into)>
      read;
};

// Exactly one of: a success value (compact JSON text, or a byte list) or a rejection text.
struct Reply {
  bool ok = true;
  std::string text;
  // A success value that is a byte list; the page gets it as a plain array of numbers.
  std::optional<std::vector<std::uint8_t>> bytes{};
  // The text is key material (an unwrapped seed): each copy the shell makes is wiped once it
  // has been handed on.
  bool secret = false;
  // A byte list to be read as the page takes it.
  std::shared_ptr<const ByteSource> byte_source{};
};

Reply reply_json(const Json& value);
Reply reply_json(const OrderedJson& value);
Reply reply_raw_json(std::string compact_json);  // already compact JSON text
Reply reply_error(std::string message);
Reply reply_bytes(std::vector<std::uint8_t> bytes);
Reply reply_byte_source(ByteSource source);

namespace detail {
enum class Answered : std::uint8_t { No, ByCommand, ByRescue };

struct AnswerState {
  std::function<void(Reply)> deliver;  // thread-safe; carries the reply to the page
  std::atomic<Answered> answered{Answered::No};
};
}  // namespace detail

// A second hold on a call's answer, kept by the boundary that hands the call on, so that it can
// still answer when what it called threw instead. It answers only a call not answered yet; an
// answer the command sends after it is dropped (the command has failed), not a fatal stop.
class AnswerRescue {
 public:
  AnswerRescue() = default;
  explicit AnswerRescue(std::shared_ptr<detail::AnswerState> state) : state_(std::move(state)) {}
  // False when the call had been answered already (or there is no call).
  bool answer(Reply reply) const;

 private:
  std::shared_ptr<detail::AnswerState> state_;
};

// The single-use part that answers a call. Safe to use from any thread; a second answer
// is a fatal stop.
class CallAnswer {
 public:
  CallAnswer() = default;
  explicit CallAnswer(std::function<void(Reply)> deliver);
  CallAnswer(CallAnswer&&) noexcept = default;
  CallAnswer& operator=(CallAnswer&&) noexcept = default;
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  void send(Reply reply);
  AnswerRescue rescue() const { return AnswerRescue(state_); }

 private:
  std::shared_ptr<detail::AnswerState> state_;
};

inline void answer_command(CallAnswer& answer, Reply reply) {
  answer.send(std::move(reply));
}

using RawBody = std::vector<std::uint8_t>;
using CallBody = std::variant<Json, RawBody>;

struct CallingPage {
  AppRef app;
  std::string window_label;
  std::string url;
  bool local = false;  // origin is the configured front-end (or development) origin
};

struct CommandCall {
  std::string name;
  CallBody body;
  CallingPage page;
  CallAnswer answer;
  // Set by the capability check: "scope:<id>" for each command scope of the grants that
  // admitted the call. Plug-ins read them through call_scopes() (casement/capabilities.hpp).
  std::vector<std::string> matched_capabilities;

  CommandCall() = default;
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
};

inline AppRef command_app_ref(const CommandCall& call) {
  return call.page.app;
}

// Reads argument `key` of command `command`. The error is the whole rejection text
// "invalid args `K` for command `C`: " + reason. Optional kinds give nullopt for absent/null.
template <class T>
Expected<T> read_command_arg(const CommandCall& call, std::string_view command,
                             std::string_view key);

template <>
Expected<std::string> read_command_arg(const CommandCall&, std::string_view, std::string_view);
template <>
Expected<std::uint32_t> read_command_arg(const CommandCall&, std::string_view, std::string_view);
template <>
Expected<bool> read_command_arg(const CommandCall&, std::string_view, std::string_view);
template <>
Expected<std::optional<std::uint64_t>> read_command_arg(const CommandCall&, std::string_view,
                                                        std::string_view);
template <>
Expected<std::optional<bool>> read_command_arg(const CommandCall&, std::string_view,
                                               std::string_view);
template <>
Expected<std::optional<std::uint16_t>> read_command_arg(const CommandCall&, std::string_view,
                                                        std::string_view);

// The argument reader's rejection for a value found under `key` (which may name a member,
// "options.title") that is not what the command expects ("a string", "a boolean", "a map"):
// "invalid args `K` for command `C`: invalid type: <found>, expected <expected>".
std::string invalid_arg_type_text(std::string_view command, std::string_view key, const Json& found,
                                  std::string_view expected);

// Writes a byte array as the JSON array of its values ("[65,66,10]"), fast.
std::string bytes_to_json_array(std::span<const std::uint8_t> bytes);

// The shell's routing of one opened call: "plugin:" keys to the capability check and their
// plug-in, anything else to the application's command handler; unknown names are rejected
// with "Command <name> not found".
void route_command(const AppRef& app, CommandCall call);

}  // namespace casement
