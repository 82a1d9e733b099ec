/*
 * Keeps one running instance per application identifier. The first process to take an exclusive
 * flock on a lock file listens on a Unix socket beside it, and later launches send it their
 * arguments and working folder instead of starting. claim_single_instance either builds a
 * SingleInstanceServer, whose thread accepts connections, checks the peer's user, reads one
 * length-framed request and acknowledges it with "ok", or hands its own launch over through
 * hand_over. Requests use the big-endian format of encode_handover and decode_handover, and the
 * plug-in forwards each received launch to the event loop.
 */
#include "casement/plugins/single_instance.hpp"

#include "casement/plugins/process.hpp"
#include "app_state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace casement::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// Leading tag of every payload; decode_handover rejects payloads that do not start with it.
constexpr std::string_view kMagic = "CSI1";
// The two bytes the server sends once a request was read whole; hand_over compares exactly these.
constexpr std::string_view kAck = "ok";
// How long a second launch keeps trying to reach the running instance, and how long the
// running instance gives one connection to deliver its request.
constexpr auto kHandoverWait = std::chrono::seconds(3);
constexpr auto kRequestWait = std::chrono::seconds(2);

std::string errno_text(int err) {
  return std::strerror(err);
}

// Owns one descriptor and closes it on destruction or reset; a move leaves the source at -1, so
// each descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Appends v as four bytes, most significant first: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The caller must make sure at least four bytes are there.
std::uint32_t get_u32(std::string_view in) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Walks a payload front to back; each read consumes what it parsed and returns false when too few
// bytes remain.
struct Reader {
  std::string_view rest;
  bool u32(std::uint32_t& v) {
    if (rest.size() < 4) return false;
    v = get_u32(rest);
    rest.remove_prefix(4);
    return true;
  }
  // A four-byte length, then that many bytes; a length beyond what remains fails, so a truncated
  // payload is never read past its end.
  bool bytes(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > rest.size()) return false;
    out.assign(rest.substr(0, n));
    rest.remove_prefix(n);
    return true;
  }
};

Expected<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path plus its terminating zero must fit in sun_path, hence the greater-or-equal test.
  if (text.size() >= sizeof(addr.sun_path)) return Error{"socket path too long: " + text};
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on timeout or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
  // The time left is recomputed each round so retries after EINTR never run past deadline.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Without stop_fd the poll count below leaves the second entry out, so -1 is never polled.
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A readable stop descriptor wins over fd, so a stopping server gives up a half-read request.
    if (stop_fd >= 0 && fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

// Reads exactly size bytes or fails; one deadline bounds the whole read, not each piece.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int stop_fd) {
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, deadline, stop_fd)) return false;
    ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero from recv means the peer closed before size bytes arrived.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE for the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only the same user may hand over; the folder's permissions say so too, this makes sure.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the uid of the connecting process; failing to read it refuses the peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// One kRequestWait deadline covers both the length prefix and the payload, so one sender cannot
// hold the server thread longer than that.
std::optional<InstanceHandover> read_request(int fd, int stop_fd) {
  auto deadline = Clock::now() + kRequestWait;
  char prefix[4];
  if (!read_exact(fd, prefix, 4, deadline, stop_fd)) return std::nullopt;
  std::uint32_t size = get_u32(std::string_view(prefix, 4));
  // Checked before the buffer is allocated, so a forged length cannot make the server reserve a
  // large block.
  if (size > kMaxHandoverBytes) return std::nullopt;
  std::string payload(size, '\0');
  if (!read_exact(fd, payload.data(), size, deadline, stop_fd)) return std::nullopt;
  return decode_handover(payload);
}

// Takes the lock without waiting. An invalid Fd when another process holds it.
Expected<Fd> try_lock(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail when the lock path is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return Error{"cannot open lock file " + path.string() + ": " + errno_text(errno)};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK from the non-blocking flock means another process holds the lock: an empty Fd,
    // not an error.
    if (errno == EWOULDBLOCK) return Fd();
    return Error{"cannot lock " + path.string() + ": " + errno_text(errno)};
  }
  ::fchmod(fd.get(), 0600);
  return fd;
}

// Only the lock holder calls this, which is why an existing socket file may be removed.
Expected<Fd> listen_on(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return Error{addr.error()};
  // Whatever is there was left by an instance that no longer holds the lock.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{"cannot create socket: " + errno_text(errno)};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return Error{"cannot bind " + path.string() + ": " + errno_text(errno)};
  ::chmod(path.c_str(), 0600);
  // Backlog of 16 pending connections; a failed listen removes the freshly bound file again.
  if (::listen(fd.get(), 16) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error{"cannot listen on " + path.string() + ": " + errno_text(err)};
  }
  return fd;
}

// Connects to the running instance; an invalid Fd when nobody listens (yet).
Expected<Fd> connect_to(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return Error{addr.error()};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{"cannot create socket: " + errno_text(errno)};
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno == EINTR) continue;
    // These mean the holder has no socket yet or is gone; the claim loop retries them, while other
    // errors end it.
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return Fd();
    return Error{"cannot connect to " + path.string() + ": " + errno_text(errno)};
  }
  return fd;
}

// The identifier becomes a file name, so it must be a single path component: not empty, ".", or
// "..", and no slash or NUL.
Expected<void> check_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos)
    return Error{"unusable application identifier: \"" + std::string(identifier) + "\""};
  return {};
}

// The /tmp fallback: ours alone, a real folder, nobody else may enter.
Expected<void> ensure_private_folder(const std::filesystem::path& folder) {
  // EEXIST is accepted; the checks below decide whether the existing entry can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"cannot create " + folder.string() + ": " + errno_text(errno)};
  struct stat st {};
  // lstat rather than stat, so a symbolic link in place of the folder fails the folder test below.
  if (::lstat(folder.c_str(), &st) != 0)
    return Error{"cannot inspect " + folder.string() + ": " + errno_text(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error{folder.string() + " is not a folder of this user"};
  // Group and other permission bits are stripped from an otherwise acceptable folder.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return Error{"cannot restrict " + folder.string() + ": " + errno_text(errno)};
  return {};
}

}  // namespace

// What the listening instance owns; lock is held only so the flock lasts as long as the server,
// and stop_write is how the deleter wakes serve.
struct SingleInstanceServer {
  InstancePaths paths;
  Fd lock;
  Fd listener;
  Fd stop_read;
  Fd stop_write;
  std::function<void(InstanceHandover)> on_handover;
  std::thread thread;

  // Runs on its own thread until the stop pipe turns readable or poll fails; requests are served
  // one at a time, each bounded by kRequestWait.
  void serve() {
    pthread_setname_np(pthread_self(), "single-instance");
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Connections from another user are closed without an answer.
      if (!peer_is_same_user(conn.get())) continue;
      auto request = read_request(conn.get(), stop_read.get());
      if (!request) continue;
      (void)write_all(conn.get(), kAck, Clock::now() + kRequestWait);
      // Closed before the callback runs, so the second launch is released even if handling takes
      // long.
      conn.reset();
      if (on_handover) on_handover(std::move(*request));
    }
  }
};

// Wakes serve through the pipe and joins it, then closes and removes the socket while the lock is
// still held, and last frees the struct, closing the lock descriptor.
void SingleInstanceServerDeleter::operator()(SingleInstanceServer* server) const {
  if (server == nullptr) return;
  if (server->thread.joinable()) {
    char byte = 1;
    // Retried only on EINTR; once the byte is written, serve's poll sees the pipe readable and
    // returns.
    while (::write(server->stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    server->thread.join();
  }
  // Still holding the lock, so the socket is ours to remove.
  server->listener.reset();
  ::unlink(server->paths.socket.c_str());
  delete server;  // closing the lock file releases the lock
}

// The socket path is checked against the Unix address size now, so later binds and connects cannot
// fail on length.
Expected<InstancePaths> instance_paths_in(const std::filesystem::path& folder,
                                          std::string_view identifier) {
  if (auto ok = check_identifier(identifier); !ok) return Error{ok.error()};
  InstancePaths paths;
  paths.folder = folder;
  paths.socket = folder / (std::string(identifier) + ".sock");
  paths.lock = folder / (std::string(identifier) + ".lock");
  if (auto addr = socket_address(paths.socket); !addr) return Error{addr.error()};
  return paths;
}

Expected<InstancePaths> instance_paths(std::string_view identifier) {
  if (auto ok = check_identifier(identifier); !ok) return Error{ok.error()};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The runtime folder is used only when set, absolute and an existing folder; otherwise a private
  // folder such as /tmp/app-1000 for identifier app and uid 1000.
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
    return instance_paths_in(runtime, identifier);
  std::filesystem::path folder =
      "/tmp/" + std::string(identifier) + "-" + std::to_string(::getuid());
  if (auto ok = ensure_private_folder(folder); !ok) return Error{ok.error()};
  return instance_paths_in(folder, identifier);
}

// /proc/self/cmdline separates arguments with NUL bytes: "app\0--x\0" gives {"app", "--x"}, with
// no empty argument for the final terminator. cwd stays empty when the current folder cannot be
// read.
InstanceHandover own_launch() {
  InstanceHandover own;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    own.args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) own.cwd = cwd.string();
  return own;
}

// Payload: kMagic, cwd length and bytes, argument count, then each argument's length and bytes;
// the frame puts the payload length in front. cwd "/h" with args {"a"} gives 4+4+2+4+4+1 = 19
// payload bytes behind 00 00 00 13.
Expected<std::string> encode_handover(const InstanceHandover& handover) {
  std::string payload(kMagic);
  auto add = [&payload](const std::string& text) {
    put_u32(payload, static_cast<std::uint32_t>(text.size()));
    payload += text;
  };
  // 8 covers the cwd length and the argument count; each argument adds its own 4-byte length.
  std::size_t total = kMagic.size() + 8 + handover.cwd.size();
  for (const auto& arg : handover.args) total += 4 + arg.size();
  if (total > kMaxHandoverBytes) return Error{"the argument list is too large to hand over"};
  add(handover.cwd);
  put_u32(payload, static_cast<std::uint32_t>(handover.args.size()));
  for (const auto& arg : handover.args) add(arg);
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(payload.size()));
  return framed + payload;
}

// Takes the payload without its frame length; a bad tag, shortfall or trailing byte rejects the
// whole request.
std::optional<InstanceHandover> decode_handover(std::string_view payload) {
  if (payload.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader r{payload.substr(kMagic.size())};
  InstanceHandover h;
  std::uint32_t count = 0;
  if (!r.bytes(h.cwd) || !r.u32(count)) return std::nullopt;
  // Each argument takes at least its 4-byte length, so a count beyond that is a lie.
  if (count > r.rest.size() / 4) return std::nullopt;
  // Reserving is bounded now that count cannot exceed the bytes left divided by four.
  h.args.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string arg;
    if (!r.bytes(arg)) return std::nullopt;
    h.args.push_back(std::move(arg));
  }
  // Bytes left after the last argument mean the payload does not match its count.
  if (!r.rest.empty()) return std::nullopt;
  return h;
}

// Fails when the launch is too large to encode, nobody listens, sending fails or the answer is not
// "ok", all within one kRequestWait deadline.
Expected<void> hand_over(const InstancePaths& paths, const InstanceHandover& own) {
  auto frame = encode_handover(own);
  if (!frame) return Error{frame.error()};
  auto conn = connect_to(paths.socket);
  if (!conn) return Error{conn.error()};
  if (!conn->valid())
    return Error{"the running instance does not listen on " + paths.socket.string()};
  auto deadline = Clock::now() + kRequestWait;
  if (!write_all(conn->get(), *frame, deadline))
    return Error{"could not send the request to the running instance"};
  char ack[2] = {};
  if (!read_exact(conn->get(), ack, sizeof ack, deadline, -1) ||
      std::string_view(ack, sizeof ack) != kAck)
    return Error{"the running instance did not acknowledge the request"};
  return {};
}

// Returns a running server with handed_over false once it owns the lock, or no server with true
// once a running instance accepted the launch. Errors while locking, listening or making the pipe
// end the loop at once; a failed hand-over is retried every 50 ms until kHandoverWait has passed.
Expected<InstanceClaim> claim_single_instance(const InstancePaths& paths,
                                              const InstanceHandover& own,
                                              std::function<void(InstanceHandover)> on_handover) {
  auto deadline = Clock::now() + kHandoverWait;
  std::string last_error;
  while (true) {
    auto lock = try_lock(paths.lock);
    if (!lock) return Error{lock.error()};
    if (lock->valid()) {
      auto listener = listen_on(paths.socket);
      if (!listener) return Error{listener.error()};
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Error{"cannot create pipe: " + errno_text(errno)};
      SingleInstanceServerPtr server(new SingleInstanceServer);
      server->paths = paths;
      server->lock = std::move(*lock);
      server->listener = std::move(*listener);
      server->stop_read = Fd(pipe_fds[0]);
      server->stop_write = Fd(pipe_fds[1]);
      server->on_handover = std::move(on_handover);
      // The thread gets a raw pointer; the deleter joins it before freeing the struct, so the
      // pointer lasts the thread's life.
      server->thread = std::thread([s = server.get()] { s->serve(); });
      return InstanceClaim{std::move(server), false};
    }
    // Another instance holds the lock. It may still be starting (not listening yet) or just
    // have died (the lock is then free on the next round).
    auto sent = hand_over(paths, own);
    if (sent) return InstanceClaim{nullptr, true};
    last_error = sent.error();
    // Checked only after a try, so at least one hand-over is attempted.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error{"another instance is running but could not be reached: " + last_error};
}

namespace {

// A restarted process waits (a bounded time) until the process it replaces has let go of the
// lock, so that it becomes the running instance instead of handing its launch over to the one
// that is ending.
void wait_for_replaced_instance(const InstancePaths& paths) {
  // Without the variable this is a normal start and nothing waits.
  const char* replaced = std::getenv(kRestartOfVariable);
  if (replaced == nullptr) return;
  // Removed so processes started from here do not inherit it and wait as well.
  unsetenv(kRestartOfVariable);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // no lock file: nobody holds it
    // Taking the lock only tests it; closing the descriptor right after releases it again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Listeners live in the shared app state under handover_mutex, so they may be added from any
// thread.
void add_handover_listener(const AppRef& app, HandoverListener listener) {
  std::lock_guard lock(app.state().handover_mutex);
  app.state().handover_listeners.push_back(std::move(listener));
}

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  // The server lives as long as the plug-in, that is, as long as the application.
  auto held = std::make_shared<SingleInstanceServerPtr>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.settings = Json::object();
  plugin.setup = [callback = std::move(callback),
                  held](const AppRef& app) -> Expected<PluginSetupResult> {
    auto paths = instance_paths(app_context(app).identifier);
    if (!paths) return Error{paths.error()};
    // Runs on the server thread for each accepted request.
    auto on_handover = [app, callback](InstanceHandover handover) {
      // Off the listener's thread: the callback works with windows.
      (void)post_to_event_loop(app, [app, callback, handover = std::move(handover)]() mutable {
        // Copied under the lock and called after releasing it, so a listener may add another
        // without deadlocking; listeners run before the callback.
        std::vector<HandoverListener> listeners;
        {
          std::lock_guard lock(app.state().handover_mutex);
          listeners = app.state().handover_listeners;
        }
        for (const auto& listener : listeners) listener(handover.args, handover.cwd);
        if (callback) callback(app, std::move(handover.args), std::move(handover.cwd));
      });
    };
    // Must come before the claim, or a restarted process finds the lock still held and hands its
    // launch to the instance that is ending.
    wait_for_replaced_instance(*paths);
    auto claim = claim_single_instance(*paths, own_launch(), std::move(on_handover));
    if (!claim) return Error{claim.error()};
    // The launch went to the running instance, so no server is kept and setup returns a result
    // built with 0.
    if (claim->handed_over) return PluginSetupResult{0};
    *held = std::move(claim->server);
    return PluginSetupResult{};
  };
  // The plug-in answers no page commands.
  plugin.command = [](std::string_view, CommandCall&) { return false; };
  return plugin;
}

}  // namespace casement::plugins
