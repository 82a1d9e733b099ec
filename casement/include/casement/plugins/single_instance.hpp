// The single-instance plug-in. The first launch of an application identifier holds a lock
// file and listens on a Unix-domain socket next to it; a later launch finds the lock held,
// hands its argument list and working directory over the socket and ends with code 0.
//
// Both files live in $XDG_RUNTIME_DIR, or in /tmp/<identifier>-<uid> (created user-only)
// when that is not set: "<identifier>.lock" and "<identifier>.sock".
//
// Wire form (all integers 32-bit big-endian): length of the rest, then "CSI1", the working
// directory as length + bytes, the argument count, each argument as length + bytes. The
// arguments are /proc/self/cmdline as it stands, argv[0] included. The running instance
// answers "ok" once it has taken the request; anything malformed, oversized or slow is
// dropped without an answer.
#pragma once

#include "casement/app.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

using SecondInstanceCallback =
    std::function<void(AppRef app, std::vector<std::string> args, std::string cwd)>;

// The plug-in "single-instance"; register it first. The callback runs on the main thread.
Plugin single_instance_plugin(SecondInstanceCallback callback);

// Other plug-ins hear of each later launch too: on the main thread, before the callback.
using HandoverListener =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
void add_handover_listener(const AppRef& app, HandoverListener listener);

struct InstanceHandover {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceHandover&) const = default;
};

struct InstancePaths {
  std::filesystem::path folder;
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// Largest request the running instance reads.
inline constexpr std::size_t kMaxHandoverBytes = 4 * 1024 * 1024;

// The paths for `identifier` in the runtime folder; creates the /tmp fallback folder.
Expected<InstancePaths> instance_paths(std::string_view identifier);
// The same inside an existing `folder`.
Expected<InstancePaths> instance_paths_in(const std::filesystem::path& folder,
                                          std::string_view identifier);

// This process's argument list (argv[0] included) and working directory.
InstanceHandover own_launch();

// The request's bytes (length prefix included) and their reading; none for anything malformed.
Expected<std::string> encode_handover(const InstanceHandover& handover);
std::optional<InstanceHandover> decode_handover(std::string_view payload);  // without the prefix

// The running instance's side: the lock, the listening socket and its thread. Destroying it
// stops the thread, removes the socket and releases the lock.
struct SingleInstanceServer;
struct SingleInstanceServerDeleter {
  void operator()(SingleInstanceServer* server) const;
};
using SingleInstanceServerPtr = std::unique_ptr<SingleInstanceServer, SingleInstanceServerDeleter>;

struct InstanceClaim {
  SingleInstanceServerPtr server;  // set when this process is the running instance
  bool handed_over = false;        // set when another instance took `own`
};

// Becomes the running instance (taking the lock, replacing a stale socket, listening, and
// calling `on_handover` on the listener's thread for each later launch), or hands `own` to
// the instance that holds the lock. An error when neither works within a short wait.
Expected<InstanceClaim> claim_single_instance(const InstancePaths& paths,
                                              const InstanceHandover& own,
                                              std::function<void(InstanceHandover)> on_handover);

// The second launch's side alone: one attempt to connect, send and get the answer.
Expected<void> hand_over(const InstancePaths& paths, const InstanceHandover& own);

}  // namespace casement::plugins
