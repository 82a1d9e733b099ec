// The user's credential store: one keyring item per entry, found by its target name
// (user name + "." + service), holding the text as UTF-16LE bytes. Lengths are checked before
// the keyring is touched; a missing entry is told apart from failures.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

struct CredentialError {
  enum class Kind { PlatformFailure, NoAccess, NoEntry, BadEncoding, TooLong };
  Kind kind = Kind::PlatformFailure;
  std::string detail;  // the keyring's text (PlatformFailure, NoAccess)
  std::string item;    // TooLong: what was too long
  std::size_t limit = 0;
};

std::string describe_credential_error(const CredentialError& error);

// Names one entry; making it touches nothing.
struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;
};

inline constexpr std::size_t kMaxCredentialUserBytes = 513;
inline constexpr std::size_t kMaxCredentialTextUnits = 1280;

std::variant<CredentialEntry, CredentialError> open_credential_entry(std::string_view service,
                                                                     std::string_view user);

struct CredentialResult {
  enum class Outcome { Ok, NoEntry, Failed };
  Outcome outcome = Outcome::Failed;
  std::string text;       // a read's text
  CredentialError error;  // Failed
};
using CredentialDone = std::function<void(CredentialResult)>;

// Each calls `done` exactly once: on the keyring thread, or at once when the call fails
// before the keyring is reached.
void read_credential(const CredentialEntry& entry, CredentialDone done);
// Replaces the entry's text (there is never more than one item per target).
void store_credential(const CredentialEntry& entry, std::string_view text, CredentialDone done);
// NoEntry when there was none.
void erase_credential(const CredentialEntry& entry, CredentialDone done);

}  // namespace platform
