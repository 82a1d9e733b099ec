/*
 * Tests the single-instance plug-in: the socket and lock paths per identifier, the handover
 * encoding, how the listener treats bad or silent clients, and launches across real processes.
 * Each fixture test points XDG_RUNTIME_DIR at a new temporary folder with an identifier of its
 * own, and restores the variable in TearDown. Cross-process tests run this same test program
 * again, with a gtest filter that picks a disabled Child test and environment variables that carry
 * the identifier. The primary's listener thread pushes handovers into an Inbox, which tests wait
 * on with timeouts.
 */
#include "casement/plugins/single_instance.hpp"
#include "casement/app.hpp"
#include "casement/context.hpp"
#include "casement/testing/headless_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using casement::plugins::InstanceHandover;
using namespace std::chrono_literals;

// The child runs this same test program with one of the disabled "Child" tests below picked
// by name; they do nothing unless these variables are set.
constexpr const char* kChildIdVar = "CASEMENT_SI_TEST_ID";
constexpr const char* kChildReadyVar = "CASEMENT_SI_TEST_READY";

// The running test program's own path, which spawn_child executes again.
std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

// mkdtemp fills in the XXXXXX in place. canonical resolves links, so later comparisons with paths
// built from XDG_RUNTIME_DIR use the same spelling.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "si-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return fs::canonical(pattern);
}

// Starts the child with exactly `argv`, in `cwd`, with extra environment variables.
pid_t spawn_child(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  // Everything is built before fork, so the child only calls chdir, execve and _exit. Exit code 90
  // means chdir failed and 91 means execve failed. argv[0] is the caller's choice, because the
  // program path is passed separately.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = self_path();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    ::execve(exe.c_str(), args.data(), envp.data());
    ::_exit(91);
  }
  return pid;
}

// Returns the exit code, or the negated signal number for a killed child, so a SIGKILL shows as
// -SIGKILL.
int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

// Collects handovers from the listener's thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceHandover> got;

  // Called on the listener's thread; it wakes every waiter on each push.
  void push(InstanceHandover h) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(h));
    cv.notify_all();
  }
  // True once at least count handovers have arrived; false if the timeout ends first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= count; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = make_temp_dir();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // Unique per test: an application built by a test keeps its instance until the end.
    static int counter = 0;
    // With pid 4242, the second test in the run gets "org.example.si-test-4242-2".
    identifier_ =
        "org.example.si-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // Computed after setenv, so the paths fall inside runtime_.
    auto paths = casement::plugins::instance_paths(identifier_);
    ASSERT_TRUE(paths) << paths.error();
    paths_ = *paths;
  }
  // Puts back the earlier value, or unsets the variable if it had none.
  void TearDown() override {
    if (old_runtime_)
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

  // The callback captures inbox by reference, so the Inbox must outlive the returned server. The
  // tests declare the inbox first for that reason. A first claim must give a server and no
  // handover.
  casement::plugins::SingleInstanceServerPtr start_primary(Inbox& inbox) {
    auto claim = casement::plugins::claim_single_instance(
        paths_, {{"primary"}, "/"}, [&inbox](InstanceHandover h) { inbox.push(std::move(h)); });
    EXPECT_TRUE(claim) << claim.error();
    if (!claim) return nullptr;
    EXPECT_FALSE(claim->handed_over);
    EXPECT_TRUE(claim->server);
    return std::move(claim->server);
  }

  // Sends raw bytes and reports whether the running instance answered anything.
  bool send_raw(const std::string& bytes, bool half_close = true) {
    // Connects to the instance socket and sends the bytes. With half_close, it then ends its
    // writing so the listener sees the end of input. It waits up to 3 seconds for a reply; only
    // received bytes count, so a close or a timeout gives false.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths_.socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd, SHUT_WR);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0;
  }

  fs::path runtime_;
  std::optional<std::string> old_runtime_;
  std::string identifier_;
  casement::plugins::InstancePaths paths_;
};

// Paths are "<identifier>.sock" and "<identifier>.lock" in the runtime folder. Empty, ".", ".."
// and identifiers with a slash are rejected.
TEST_F(SingleInstanceTest, PathsAreNamedAfterTheIdentifierInTheRuntimeFolder) {
  EXPECT_EQ(paths_.socket, runtime_ / (identifier_ + ".sock"));
  EXPECT_EQ(paths_.lock, runtime_ / (identifier_ + ".lock"));
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(casement::plugins::instance_paths(bad)) << bad;
}

// Without the variable, the folder is /tmp/<identifier>-<uid>, with no group or other permissions.
// It is removed here because it lies outside runtime_.
TEST_F(SingleInstanceTest, FallbackFolderIsPrivateToTheUser) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto paths = casement::plugins::instance_paths(identifier_);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->folder, fs::path("/tmp/" + identifier_ + "-" + std::to_string(::getuid())));
  auto perms = fs::status(paths->folder).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  fs::remove_all(paths->folder);
}

// The round trip covers an empty argument, spaces in the folder and bytes that are not valid
// UTF-8. decode_handover takes the frame without its first four bytes.
TEST_F(SingleInstanceTest, HandoverBytesRoundTripExactly) {
  InstanceHandover h{
      {"/usr/bin/quillmoor", "--minimized", "", "quillmoor://x?y=1", "\xff\xfe bytes"},
      "/home/someone/dir with space"};
  auto frame = casement::plugins::encode_handover(h);
  ASSERT_TRUE(frame);
  auto back = casement::plugins::decode_handover(std::string_view(*frame).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST_F(SingleInstanceTest, MalformedPayloadsAreRejected) {
  auto good = *casement::plugins::encode_handover({{"a", "bc"}, "/d"});
  std::string payload = good.substr(4);
  std::string lying_count = payload;
  lying_count[4 + 4 + 2 + 3] = '\x7f';  // argument count far beyond the bytes present
  // Every case must be rejected: empty, too short, wrong leading bytes, one byte short, extra
  // bytes at the end, an inflated count, and a bare marker followed by 0xFF bytes.
  const std::vector<std::string> cases = {
      "",
      "CSI",
      "XXXX" + payload.substr(4),
      payload.substr(0, payload.size() - 1),
      payload + "extra",
      lying_count,
      std::string("CSI1\xff\xff\xff\xff", 8),
  };
  for (const auto& c : cases) EXPECT_FALSE(casement::plugins::decode_handover(c)) << c.size();
}

// A second claim in the same process finds the first server and hands over instead of taking the
// instance. The socket and lock files are checked to have no group or other permissions.
TEST_F(SingleInstanceTest, SecondClaimInTheSameProcessHandsOver) {
  Inbox inbox;
  auto server = start_primary(inbox);
  ASSERT_TRUE(server);
  EXPECT_EQ(
      fs::status(paths_.socket).permissions() & (fs::perms::group_all | fs::perms::others_all),
      fs::perms::none);
  EXPECT_EQ(fs::status(paths_.lock).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  InstanceHandover second{{"second", "--flag"}, "/tmp"};
  auto claim = casement::plugins::claim_single_instance(paths_, second, nullptr);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->handed_over);
  EXPECT_FALSE(claim->server);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], second);
}

// No garbage input gets any answer, and afterwards exactly one valid handover is delivered, so the
// listener both survives the garbage and turns none of it into a handover.
TEST_F(SingleInstanceTest, GarbageOnTheSocketIsIgnored) {
  Inbox inbox;
  auto server = start_primary(inbox);
  ASSERT_TRUE(server);
  std::string valid_prefix_bad_body = std::string("\0\0\0\x08", 4) + "CSI1\0\0\0";
  const std::vector<std::string> garbage = {
      "hello\n",
      std::string("\xff\xff\xff\xff", 4) + "more",  // claims 4 GiB
      std::string("\x7f\xff\xff\xff", 4),           // claims 2 GiB, sends nothing else
      valid_prefix_bad_body,
      std::string("\0\0\0\x10", 4) + "CSI1",  // shorter than announced, then closed
      "",
  };
  for (const auto& g : garbage) EXPECT_FALSE(send_raw(g)) << "answered garbage of " << g.size();
  // A valid request still gets through afterwards.
  InstanceHandover h{{"after", "garbage"}, "/"};
  auto sent = casement::plugins::hand_over(paths_, h);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], h);
}

// The idle client stays connected with half a length prefix while the claim runs. The claim must
// still hand over, so one stalled client cannot hold up the listener.
TEST_F(SingleInstanceTest, SilentClientDoesNotStopLaterLaunches) {
  Inbox inbox;
  auto server = start_primary(inbox);
  ASSERT_TRUE(server);
  int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths_.socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)::send(idle, "\0\0", 2, MSG_NOSIGNAL);  // half a length prefix, then silence
  InstanceHandover h{{"late"}, "/"};
  auto claim = casement::plugins::claim_single_instance(paths_, h, nullptr);
  ::close(idle);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], h);
}

// Resetting the server must remove the socket and free the instance for a new claim.
TEST_F(SingleInstanceTest, StoppedServerReleasesLockAndSocket) {
  Inbox inbox;
  auto server = start_primary(inbox);
  ASSERT_TRUE(server);
  server.reset();
  EXPECT_FALSE(fs::exists(paths_.socket));
  Inbox again;
  auto next = start_primary(again);
  EXPECT_TRUE(next);
}

// --- Across processes ---

// Child: one more launch of the application, set up through the real plug-in. The marker
// plug-in after it writes a file if it is ever set up.
TEST(SingleInstanceChild, DISABLED_LaunchesAsSecondInstance) {
  const char* id = std::getenv(kChildIdVar);
  if (id == nullptr) GTEST_SKIP() << "run by SingleInstanceTest only";
  casement::AppContext context;
  context.identifier = id;
  casement::AppBuilder builder;
  builder.with_backend(std::make_unique<casement::testing::HeadlessBackend>());
  // The callback is empty: this launch is meant to hand over and end, so it should never be
  // called.
  builder.register_plugin(casement::plugins::single_instance_plugin(
      [](casement::AppRef, std::vector<std::string>, std::string) {}));
  // Registered after the single-instance plug-in. If its setup runs, it writes a file into the
  // working folder, which the parent checks is absent.
  casement::Plugin marker;
  marker.name = "marker";
  marker.setup = [](const casement::AppRef&) -> casement::Expected<casement::PluginSetupResult> {
    std::ofstream("later-plugin-ran") << "yes";
    return casement::PluginSetupResult{};
  };
  builder.register_plugin(std::move(marker));
  auto app = casement::build_app(std::move(builder), std::move(context));
  // Reaching this line means the launch did not hand over and end.
  ADD_FAILURE() << (app ? "set up as a first instance" : app.error());
  // _Exit skips gtest's normal end, so the parent sees code 3 rather than a success.
  std::_Exit(3);
}

// Child: a running instance that is killed without clean-up.
TEST(SingleInstanceChild, DISABLED_HoldsTheInstanceUntilKilled) {
  // Claims the instance, writes the ready file so the parent knows, then sleeps until killed,
  // leaving its socket behind.
  const char* id = std::getenv(kChildIdVar);
  const char* ready = std::getenv(kChildReadyVar);
  if (id == nullptr || ready == nullptr) GTEST_SKIP() << "run by SingleInstanceTest only";
  auto paths = casement::plugins::instance_paths(id);
  ASSERT_TRUE(paths);
  auto claim = casement::plugins::claim_single_instance(*paths, {{"holder"}, "/"}, nullptr);
  ASSERT_TRUE(claim && claim->server);
  std::ofstream(ready) << "ready";
  while (true) std::this_thread::sleep_for(1s);
}

// This process is the first instance. The child launch must hand over its exact arguments and
// working folder, and the callback must run on the loop thread and end the loop with code 0.
TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheRunningInstance) {
  casement::AppContext context;
  context.identifier = identifier_;
  struct Got {
    std::vector<std::string> args;
    std::string cwd;
    bool on_loop_thread = false;
  };
  auto got = std::make_shared<std::optional<Got>>();
  casement::AppBuilder builder;
  builder.with_backend(std::make_unique<casement::testing::HeadlessBackend>());
  builder.register_plugin(casement::plugins::single_instance_plugin(
      [got](casement::AppRef app, std::vector<std::string> args, std::string cwd) {
        *got = Got{std::move(args), std::move(cwd), casement::on_main_thread(app)};
        casement::exit_app(app, 0);
      }));
  auto app = casement::build_app(std::move(builder), std::move(context));
  ASSERT_TRUE(app) << app.error();

  fs::path work = runtime_ / "work dir";
  fs::create_directory(work);
  // The gtest flags are part of the arguments handed over, so the comparison at the end includes
  // them, along with the empty and odd-byte arguments.
  const std::vector<std::string> argv = {
      "quillmoor-second",
      "--gtest_also_run_disabled_tests",
      "--gtest_filter=SingleInstanceChild.DISABLED_LaunchesAsSecondInstance",
      "quillmoor://open?room=1",
      "",
      "two words",
      "\xc3\xa9\xff"};
  pid_t child = spawn_child(argv, work, {{kChildIdVar, identifier_}});
  ASSERT_GT(child, 0);
  // Code 0 means the child handed over and ended. A launch that was not stopped would end with 3,
  // and a failed chdir or execve with 90 or 91.
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_FALSE(fs::exists(work / "later-plugin-ran"));

  // The callback comes through the event loop; a watchdog ends the loop if it never does.
  std::thread watchdog([a = *app] {
    std::this_thread::sleep_for(10s);
    casement::exit_app(a, 99);
  });
  watchdog.detach();
  EXPECT_EQ(casement::run_event_loop(*app), 0);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->args, argv);
  EXPECT_EQ((*got)->cwd, work.string());
  EXPECT_TRUE((*got)->on_loop_thread);
}

// A holder killed with SIGKILL leaves its socket file behind. The next start must still become the
// primary within a second and receive handovers.
TEST_F(SingleInstanceTest, StaleSocketOfAKilledInstanceDoesNotBlockTheNextStart) {
  fs::path ready = runtime_ / "ready";
  pid_t holder =
      spawn_child({"holder", "--gtest_also_run_disabled_tests",
                   "--gtest_filter=SingleInstanceChild.DISABLED_HoldsTheInstanceUntilKilled"},
                  runtime_, {{kChildIdVar, identifier_}, {kChildReadyVar, ready.string()}});
  ASSERT_GT(holder, 0);
  // Polls up to 200 times at 25 ms, about 5 seconds, for the child's ready file.
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(ready));
  // While it runs, a launch hands over to it.
  auto while_running = casement::plugins::claim_single_instance(paths_, {{"x"}, "/"}, nullptr);
  ASSERT_TRUE(while_running) << while_running.error();
  EXPECT_TRUE(while_running->handed_over);

  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_exit_code(holder), -SIGKILL);
  ASSERT_TRUE(fs::exists(paths_.socket));  // left behind

  Inbox inbox;
  auto started = std::chrono::steady_clock::now();
  auto server = start_primary(inbox);
  ASSERT_TRUE(server);
  // Under a second: the stale socket must be dealt with at once, not after a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  InstanceHandover h{{"after", "restart"}, "/"};
  ASSERT_TRUE(casement::plugins::hand_over(paths_, h));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], h);
}

}  // namespace
