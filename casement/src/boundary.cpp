#include "casement/boundary.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"

namespace casement {

namespace {
constexpr std::string_view kLogTarget = "casement";
}  // namespace

std::string exception_text(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown exception";
}

void report_escaped(std::string_view where, const std::exception_ptr& error) noexcept {
  try {
    std::string line = "an exception reached ";
    line.append(where).append(": ").append(exception_text(error));
    log::write_log_line(kLogTarget, spdlog::level::err, line);
  } catch (...) {
    // Out of memory for the line itself: there is nothing left to tell it with.
  }
}

void answer_escaped(const AnswerRescue& rescue, std::string_view command,
                    const std::exception_ptr& error) noexcept {
  try {
    std::string text = "Command ";
    text.append(command).append(" failed: ").append(exception_text(error));
    rescue.answer(reply_error(std::move(text)));
  } catch (...) {
    // The delivery itself threw: the call stays unanswered, and that is logged below.
  }
  try {
    report_escaped("command " + std::string(command), error);
  } catch (...) {
  }
}

}  // namespace casement
