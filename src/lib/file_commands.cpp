#include "lib/file_commands.hpp"

#include <casement/plugins/dialog.hpp>
#include <casement/runtime.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

struct FileBytes {
  std::vector<std::uint8_t> bytes;
  int error = 0;  // errno when the read failed
};

// The OS's message and code, as "No such file or directory (os error 2)".
std::string describe_os_error(int code) {
  char buf[256] = {0};
  // The GNU strerror_r returns the message, which need not be in `buf`.
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

FileBytes read_file_bytes(const std::string& path) {
  FileBytes out;
  // The OS takes the path up to its first NUL and would open another file: such a path
  // cannot be opened at all.
  if (path.find('\0') != std::string::npos) {
    out.error = EINVAL;
    return out;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  std::size_t capacity = 8192;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees the end at once
  }
  std::vector<std::uint8_t>& bytes = out.bytes;
  std::size_t used = 0;
  try {
    bytes.resize(capacity);
    for (;;) {
      if (used == bytes.size()) bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = errno;  // a folder ends here with EISDIR
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    out.error = ENOMEM;
  }
  ::close(fd);
  if (out.error != 0) {
    std::vector<std::uint8_t>().swap(bytes);  // no partial content
  } else {
    bytes.resize(used);
  }
  return out;
}

void answer(casement::CommandCall& call, casement::Reply reply) {
  casement::answer_command(call.answer, std::move(reply));
}

}  // namespace

casement::FileDialogOptions pick_file_dialog_options() {
  casement::FileDialogOptions options;
  options.filters = {
      {"All Files", {"*"}},
      {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
      {"Documents", {"pdf", "doc", "docx", "txt"}},
  };
  options.multiple = false;
  return options;
}

asio::awaitable<void> read_dropped_file(casement::CommandCall call) {
  auto path = casement::read_command_arg<std::string>(call, "read_dropped_file", "path");
  if (!path) {
    answer(call, casement::reply_error(path.error()));
    co_return;
  }
  std::string failure;
  std::vector<std::uint8_t> bytes;
  try {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    asio::awaitable<FileBytes> reading =
        casement::run_blocking([p = *path] { return read_file_bytes(p); });
    FileBytes read = co_await std::move(reading);
    if (read.error != 0) {
      failure = describe_os_error(read.error);
    } else {
      bytes = std::move(read.bytes);
    }
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = "background task failed";
  } catch (const std::bad_alloc&) {
    // A file too large to hold: the call fails, the process goes on.
    failure = describe_os_error(ENOMEM);
  } catch (const std::exception&) {
    failure = "background task failed";
  }
  if (!failure.empty()) {
    answer(call, casement::reply_error("Failed to read " + *path + ": " + failure));
    co_return;
  }
  answer(call, casement::reply_bytes(std::move(bytes)));
}

asio::awaitable<void> pick_file(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  std::optional<std::string> chosen =
      co_await casement::plugins::ask_user_for_file(app, pick_file_dialog_options());
  answer(call, casement::reply_json(chosen ? casement::Json(*chosen) : casement::Json(nullptr)));
}

}  // namespace quillmoor
