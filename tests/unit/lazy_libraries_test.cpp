// The run-time loaders of the key-grabbing, menu-export, notification and crypto libraries: one
// that cannot serve gives an error naming why and no half-resolved record; the real one resolves
// everything.
#include "cipher_library.hpp"
#include "dbusmenu_library.hpp"
#include "keybinder_library.hpp"
#include "notify_library.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Common shape for every loader's result, so one table can hold all four loaders even though each
// returns a different record type.
struct Outcome {
  bool loaded;
  std::string error;
};

// Works for any result that has an optional `library` and an `error` string: `loaded` is true only
// when the record was resolved.
template <class Load>
Outcome outcome(const Load& load) {
  return {load.library.has_value(), load.error};
}

// Each case either names a library file that does not exist, or loads libc.so.6, which opens but
// lacks the library's functions. The error must then name the missing file or the missing
// function, and no record may come back.
TEST(LazyLibraries, ALibraryThatCannotServeGivesTheLoadersErrorAndNoFunctions) {
  struct Case {
    const char* what;
    std::function<Outcome()> load;
    const char* named_in_error;
  };
  using casement::load_cipher_library;
  using casement::gtk::load_dbusmenu_library;
  using casement::gtk::load_keybinder_library;
  using casement::plugins::load_notify_library;
  // `named_in_error` only has to appear somewhere in the error text, so the loader may add more
  // wording around it.
  const Case cases[] = {
      {"keybinder absent", [] { return outcome(load_keybinder_library("libkb-absent.so.0")); },
       "libkb-absent.so.0"},
      {"keybinder without its functions",
       [] { return outcome(load_keybinder_library("libc.so.6")); }, "keybinder_init"},
      {"dbusmenu absent", [] { return outcome(load_dbusmenu_library("libdm-absent.so.4")); },
       "libdm-absent.so.4"},
      {"dbusmenu without its functions", [] { return outcome(load_dbusmenu_library("libc.so.6")); },
       "dbusmenu_server_new"},
      {"libnotify absent", [] { return outcome(load_notify_library("libnotify-absent.so.4")); },
       "libnotify-absent.so.4"},
      {"libnotify without its functions", [] { return outcome(load_notify_library("libc.so.6")); },
       "notify_is_initted"},
      {"crypto library absent",
       [] { return outcome(load_cipher_library("libcrypto-absent.so.3")); },
       "libcrypto-absent.so.3"},
      {"crypto library without its functions",
       [] { return outcome(load_cipher_library("libc.so.6")); }, "EVP_CIPHER_CTX_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each lambda calls its loader afresh, so no case sees a record left over from another.
    const Outcome got = c.load();
    EXPECT_FALSE(got.loaded);
    // The full error is printed on failure, so a mismatch shows what the loader actually said.
    EXPECT_NE(got.error.find(c.named_in_error), std::string::npos) << got.error;
  }
}

// With no argument each loader uses its default library name, so this passes only where all four
// libraries are installed.
TEST(LazyLibraries, TheInstalledLibrariesResolveEveryFunction) {
  EXPECT_TRUE(casement::gtk::load_keybinder_library().library.has_value());
  EXPECT_TRUE(casement::gtk::load_dbusmenu_library().library.has_value());
  EXPECT_TRUE(casement::plugins::load_notify_library().library.has_value());
  EXPECT_TRUE(casement::load_cipher_library().library.has_value());
}

}  // namespace
