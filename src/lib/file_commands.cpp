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
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

// The reply for a file, or the errno of the failure to open it.
struct FileRead {
  casement::Reply reply;
  int error = 0;
};

// The OS's message and code, as "No such file or directory (os error 2)".
std::string describe_os_error(int code) {
  char buf[256] = {0};
  // The GNU strerror_r returns the message, which need not be in `buf`.
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string read_failure(const std::string& path, const std::string& why) {
  return "Failed to read " + path + ": " + why;
}

// Fills `into` from `offset` on, or gives the rejection text.
std::optional<std::string> read_at(const Descriptor& fd, const std::string& path,
                                   std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::pread(fd.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(path, describe_os_error(errno));
    }
    if (n == 0) return read_failure(path, "the file became shorter while it was read");
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Files whose size the OS does not know beforehand (it gives 0): read to their end now.
FileRead read_to_end(const Descriptor& fd) {
  FileRead out;
  try {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = errno;  // no partial content
        return out;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
    }
    out.reply = casement::reply_bytes(std::move(bytes));
  } catch (const std::bad_alloc&) {
    out.error = ENOMEM;
  } catch (const std::length_error&) {
    out.error = ENOMEM;
  }
  return out;
}

// The file as a byte reply read where it lies as the page takes it, so the whole file is never
// held here. Only a regular file is read: a FIFO, a device or a socket may never end (or never
// open), and would hold a worker of the pool for good.
FileRead open_file_reply(const std::string& path) {
  FileRead out;
  // The OS takes the path up to its first NUL and would open another file: such a path
  // cannot be opened at all.
  if (path.find('\0') != std::string::npos) {
    out.error = EINVAL;
    return out;
  }
  int opened = -1;
  do {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    out.error = errno;
    return out;
  }
  auto fd = std::make_shared<const Descriptor>(opened);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return out;
  }
  if (st.st_size == 0) return read_to_end(*fd);
  // The bytes the file has now; what it gains while it is read is not part of this read.
  casement::ByteSource source;
  source.size = static_cast<std::uint64_t>(st.st_size);
  source.read = [fd, path](std::uint64_t offset, std::span<std::uint8_t> into) {
    return read_at(*fd, path, offset, into);
  };
  out.reply = casement::reply_byte_source(std::move(source));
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
  casement::Reply reply;
  try {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    asio::awaitable<FileRead> reading =
        casement::run_blocking([p = *path] { return open_file_reply(p); });
    FileRead read = co_await std::move(reading);
    if (read.error != 0) {
      failure = describe_os_error(read.error);
    } else {
      reply = std::move(read.reply);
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
    answer(call, casement::reply_error(read_failure(*path, failure)));
    co_return;
  }
  answer(call, std::move(reply));
}

asio::awaitable<void> pick_file(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  std::optional<std::string> chosen =
      co_await casement::plugins::ask_user_for_file(app, pick_file_dialog_options());
  answer(call, casement::reply_json(chosen ? casement::Json(*chosen) : casement::Json(nullptr)));
}

}  // namespace quillmoor
