/*
 * A private dbus-daemon is started once per process and DBUS_SESSION_BUS_ADDRESS is pointed at it.
 * gnome-keyring-daemon processes are spawned onto that bus, each with its own home, data and
 * runtime folders, and the items the secrets service holds can be listed. A daemon counts as
 * started once org.freedesktop.secrets has an owner on the bus, and as gone once that name is
 * released; both are found by polling the bus. The bus process gets SIGTERM at exit.
 */
#include "support/keyring_fixture.hpp"

#include <casement/fatal.hpp>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace quillmoor::testing {
namespace {

using namespace std::chrono_literals;

// The pid of the private bus: -1 until use_private_session_bus has run, after which later calls
// return at once.
pid_t g_bus_pid = -1;

void stop_bus() {
  if (g_bus_pid > 0) ::kill(g_bus_pid, SIGTERM);
}

// Each call yields a connection reference that the caller must unref. Without a reachable bus the
// test ends with a message rather than going on.
GDBusConnection* bus() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) casement::abort_with_message(std::string("test bus: ") + error->message);
  return connection;
}

bool secrets_owned() {
  GDBusConnection* connection = bus();
  // The bus itself is asked, with a 5000 ms time-out; a failed call counts as not owned.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

template <class Test>
bool wait_until(Test test, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return test();
}

}  // namespace

void use_private_session_bus() {
  if (g_bus_pid > 0) return;
  // The daemon forks and prints its address and pid on stdout; the two fgets calls read the
  // address line first and the pid line second.
  std::string command = "dbus-daemon --config-file=" QUILLMOOR_TEST_BUS_CONFIG
                        " --fork --print-address=1 --print-pid=1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) casement::abort_with_message("test bus: cannot start dbus-daemon");
  char address[512] = {0};
  char pid[64] = {0};
  if (!std::fgets(address, sizeof address, out) || !std::fgets(pid, sizeof pid, out)) {
    casement::abort_with_message("test bus: dbus-daemon printed no address");
  }
  ::pclose(out);
  std::string addr(address);
  while (!addr.empty() && (addr.back() == '\n')) addr.pop_back();
  g_bus_pid = static_cast<pid_t>(std::atol(pid));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  // This is registered only once, because the pid guard keeps this path from running a second
  // time.
  std::atexit(stop_bus);
  // The bus goes away when the test ends; that must not end the process early.
  GDBusConnection* connection = bus();
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_object_unref(connection);
}

std::filesystem::path fresh_folder(const std::string& stem) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / ("quillmoor-" + stem + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so the returned path names the folder
  // that was created.
  if (!::mkdtemp(pattern.data())) casement::abort_with_message("test folder: mkdtemp failed");
  return pattern;
}

KeyringDaemon::KeyringDaemon(std::filesystem::path home, std::optional<std::string> password) {
  use_private_session_bus();
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  // owner_all leaves the runtime folder with mode 0700.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  int in[2];
  if (::pipe(in) != 0) casement::abort_with_message("keyring daemon: pipe failed");
  // The environment is made before the spawn: the child of a threaded process may only exec.
  std::vector<std::string> env_text;
  // The environment is copied without the three variables set below, so the child never gets two
  // values for them.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  std::vector<char*> env;
  // These pointers point into env_text's strings, which must stay alive and unchanged until the
  // spawn; the same holds for args.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text = {"gnome-keyring-daemon", "--foreground",
                                        "--components=secrets"};
  // With --unlock the daemon reads the password from its stdin, which the pipe supplies.
  if (password) args_text.push_back("--unlock");
  std::vector<char*> args;
  for (std::string& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's read end becomes the child's stdin and its write end is closed in the child. The
  // child then sees end of input once the parent closes its own copy.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  if (::posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, args.data(), env.data()) !=
      0) {
    casement::abort_with_message("keyring daemon: cannot start gnome-keyring-daemon");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // The password is written with no newline; closing the write end afterwards marks where it ends.
  if (password) {
    if (::write(in[1], password->data(), password->size()) < 0) {
      casement::abort_with_message("keyring daemon: cannot hand over the password");
    }
  }
  ::close(in[1]);
  // Started means the daemon owns the secrets name on the private bus.
  if (!wait_until(secrets_owned)) casement::abort_with_message("keyring daemon did not start");
}

KeyringDaemon::~KeyringDaemon() {
  if (pid_ > 0) kill();
}

// Reaps the child so no zombie is left, clears pid_, then waits up to 20 s for the bus name to go.
// The result of that wait is not checked.
void KeyringDaemon::wait_gone() {
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  wait_until([] { return !secrets_owned(); });
}

void KeyringDaemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_gone();
}

void KeyringDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_gone();
}

void KeyringDaemon::freeze() {
  // pid_ stays set, so the destructor's kill still ends and reaps a frozen daemon.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

std::vector<KeyringItemInfo> list_keyring_items() {
  std::vector<KeyringItemInfo> out;
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  // If the service cannot be opened, the error is cleared and an empty list is returned rather
  // than ending the test.
  if (!service) {
    g_clear_error(&error);
    return out;
  }
  GList* collections = secret_service_get_collections(service);
  for (GList* c = collections; c; c = c->next) {
    auto* collection = SECRET_COLLECTION(c->data);
    // Items are loaded for each collection before they are read. Each label and attribute table is
    // copied into plain strings, then freed along with the item and collection lists.
    secret_collection_load_items_sync(collection, nullptr, nullptr);
    GList* items = secret_collection_get_items(collection);
    for (GList* i = items; i; i = i->next) {
      auto* item = SECRET_ITEM(i->data);
      KeyringItemInfo info;
      gchar* label = secret_item_get_label(item);
      info.label = label ? label : "";
      g_free(label);
      GHashTable* attributes = secret_item_get_attributes(item);
      GHashTableIter it;
      gpointer key, value;
      g_hash_table_iter_init(&it, attributes);
      while (g_hash_table_iter_next(&it, &key, &value)) {
        info.attributes.emplace_back(static_cast<const char*>(key),
                                     static_cast<const char*>(value));
      }
      g_hash_table_unref(attributes);
      out.push_back(std::move(info));
    }
    g_list_free_full(items, g_object_unref);
  }
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return out;
}

}  // namespace quillmoor::testing
