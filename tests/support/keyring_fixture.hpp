// A private session bus for the test process (started on first use, before anything in the
// process talks to a bus) and gnome-keyring daemons on it: unlocked with a test password, left
// locked, stopped, frozen or killed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::testing {

// Sets DBUS_SESSION_BUS_ADDRESS to a bus of this process's own; the bus has no service
// activation, so no daemon appears on it unless a test starts one.
void use_private_session_bus();

inline constexpr char kKeyringPassword[] = "test-password";

class KeyringDaemon {
 public:
  // A daemon keeping its keyrings under `home`. With a password it is unlocked with it (and the
  // login keyring created if there is none); without, its login keyring stays locked.
  KeyringDaemon(std::filesystem::path home, std::optional<std::string> password);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  void stop();    // SIGTERM, waits until it is gone from the bus
  void kill();    // SIGKILL, at once
  void freeze();  // SIGSTOP: still owns its bus name, never answers
  pid_t pid() const { return pid_; }

 private:
  void wait_gone();
  pid_t pid_ = -1;
};

// A fresh folder under the test's temporary folder.
std::filesystem::path fresh_folder(const std::string& stem);

// Every item on the keyring, as its label and attribute values (for checks that nothing
// secret is shown there).
struct KeyringItemInfo {
  std::string label;
  std::vector<std::pair<std::string, std::string>> attributes;
};
std::vector<KeyringItemInfo> list_keyring_items();

}  // namespace quillmoor::testing
