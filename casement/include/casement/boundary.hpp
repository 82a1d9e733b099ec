// Where control goes back to GLib, WebKit or the run time: signal handlers, idle sources,
// custom-scheme requests, D-Bus method handlers, menu and dialog callbacks, tasks. No exception
// may cross such a boundary (it would end the process), so each one runs what it calls through
// this guard, which logs what got out and goes on; a call that was handed on is answered with
// an error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace casement {

class AnswerRescue;

// What an exception says: its what(), or "unknown exception" for a value of another sort.
std::string exception_text(const std::exception_ptr& error) noexcept;

// Logs an exception that reached `where` through the logging plug-in.
void report_escaped(std::string_view where, const std::exception_ptr& error) noexcept;

// Answers the call behind `rescue` with "Command <command> failed: <text>", unless it has been
// answered already, and logs the exception. Any thread.
void answer_escaped(const AnswerRescue& rescue, std::string_view command,
                    const std::exception_ptr& error) noexcept;

// Runs `fn` at a boundary; an exception it lets out is logged and goes no further.
template <class F>
void guard_boundary(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    report_escaped(where, std::current_exception());
  }
}

// The same for a boundary that must hand GLib a value: `fallback` when `fn` threw.
template <class R, class F>
R guard_boundary(std::string_view where, R fallback, F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    report_escaped(where, std::current_exception());
    return fallback;
  }
}

// `fn` with guard_boundary around it, for a callback that GLib or WebKit will run.
template <class... Args>
std::function<void(Args...)> guarded(std::string where, std::function<void(Args...)> fn) {
  if (!fn) return nullptr;
  return [where = std::move(where), fn = std::move(fn)](Args... args) {
    guard_boundary(where, [&] { fn(std::forward<Args>(args)...); });
  };
}

// For a boundary that hands a call on: when `fn` throws, the call is answered with the error
// (unless it already was) and logged.
template <class F>
void guard_call(const AnswerRescue& rescue, std::string_view command, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    answer_escaped(rescue, command, std::current_exception());
  }
}

}  // namespace casement
