// The user's Secret Service keyring, reached over the session bus with libsecret's
// asynchronous calls. The calls run on a thread of their own with its own GLib main context
// (started on first use, kept until the process ends), so no caller's event loop waits for
// the daemon or for an unlock prompt. Every operation first makes sure the default collection
// is unlocked (which may prompt), and ends within the operation timeout.
#pragma once

#include "platform/secret_bytes.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::keyring {

enum class Status {
  Ok,        // done; for a lookup, the secret was found
  NotFound,  // no item matched
  NoAccess,  // no Secret Service, a collection that stayed locked, no answer in time
  Failure,   // anything else the daemon reported
};

struct Result {
  Status status = Status::Failure;
  SecretBytes secret;   // a lookup's secret
  std::string message;  // the keyring's own text of a failure
};

// An item schema of the program's own: its name and its attribute names (all text).
struct Schema {
  std::string name;
  std::vector<std::string> attributes;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;
using Done = std::function<void(Result)>;

// Each calls `done` exactly once, on the keyring thread. Attributes select items exactly.
void lookup(const Schema& schema, Attributes attributes, Done done);
// Stores into the default collection, replacing the item with the same attributes.
void store(const Schema& schema, Attributes attributes, std::string label, SecretBytes secret,
           Done done);
// Deletes every matching item; NotFound when there was none.
void erase(const Schema& schema, Attributes attributes, Done done);

// How long one operation may take, unlock prompt included; 120 seconds unless set.
void set_operation_timeout(std::chrono::milliseconds timeout);

}  // namespace platform::keyring
