// The shell plug-in's "open": which addresses may leave the program, what the page is told,
// and the page's requests for new windows.
#include "casement/ipc.hpp"
#include "casement/plugins/shell.hpp"
#include "casement/testing/headless_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using casement::plugins::check_outside_address;

// Allowed addresses: http and https in either case, a bracketed IPv6 host, mailto with a query,
// and tel.
TEST(ShellAddresses, OnlyWebMailAndTelephoneAddressesLeave) {
  for (const std::string address :
       {"https://example.com/a?b=c#d", "http://localhost:3000/", "HTTPS://EXAMPLE.COM/",
        "https://[::1]:8443/x", "mailto:someone@example.com?subject=Hi%20there",
        "tel:+44-20-1234-5678"}) {
    EXPECT_TRUE(check_outside_address(address)) << address;
  }
  // 40000 characters after the prefix: a path this long must be refused.
  const std::string long_address = "https://example.com/" + std::string(40000, 'a');
  // The list mixes literals with std::string values, so naming the vector type makes each one
  // convert. The NUL case keeps all 22 bytes only because it is built with an explicit length.
  for (const std::string& address :
       std::vector<std::string>{"file:///etc/passwd",
                                "FILE:///etc/passwd",
                                "javascript:alert(1)",
                                "JavaScript:alert(1)",
                                "data:text/html,<p>hi</p>",
                                "/etc/passwd",
                                "relative/path",
                                "~/x",
                                "quillmoor://open",
                                "ftp://example.com/",
                                "smb://host/share",
                                "https://",
                                "https:///path",
                                "http:example.com",
                                " https://example.com",
                                "https://example.com/\n",
                                "https://exa mple.com",
                                std::string("https://example.com/\0x", 22),
                                "mailto:",
                                "tel:",
                                "",
                                "https://%zz",
                                long_address}) {
    auto checked = check_outside_address(address);
    EXPECT_FALSE(checked) << address;
  }
}

// Records each address the plug-in hands to its launcher and wakes waiters. An address containing
// "fails" gets an error back, to test how a launch failure is reported.
struct Launches {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> addresses;

  // The launcher captures this, so a Launches must outlive any plug-in built from these settings.
  // The fixture gets that by declaring launches_ before plugin_.
  casement::plugins::ShellSettings settings() {
    return {[this](const std::string& address) -> casement::Expected<void> {
      std::lock_guard lock(mutex);
      addresses.push_back(address);
      changed.notify_all();
      if (address.find("fails") != std::string::npos) {
        return casement::Error{"Failed to open the address: no handler"};
      }
      return {};
    }};
  }
  // Waits up to 10 seconds for n addresses and returns whatever is there even on timeout, so a
  // comparison shows what is missing.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return addresses.size() >= n; });
    return addresses;
  }
};

// Shared by open() and the answer callback through a shared_ptr, so a late answer still has
// somewhere to go after open() returns.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<casement::Reply> replies;
};

class ShellOpen : public ::testing::Test {
 protected:
  ShellOpen() : plugin_(casement::plugins::shell_plugin(launches_.settings())) {}

  casement::Reply open(Json body) {
    auto replies = std::make_shared<Replies>();
    casement::CommandCall call;
    call.name = "plugin:shell|open";
    call.body = std::move(body);
    call.answer = casement::CallAnswer([replies](casement::Reply reply) {
      std::lock_guard lock(replies->mutex);
      replies->replies.push_back(std::move(reply));
      replies->changed.notify_all();
    });
    EXPECT_TRUE(plugin_.command("open", call));
    std::unique_lock lock(replies->mutex);
    replies->changed.wait_for(lock, 10s, [&] { return !replies->replies.empty(); });
    EXPECT_EQ(replies->replies.size(), 1u);
    return replies->replies.empty() ? casement::Reply{false, "<none>", std::nullopt}
                                    : replies->replies.front();
  }

  Launches launches_;
  casement::Plugin plugin_;
};

TEST_F(ShellOpen, OpensAllowedAddressesAndRefusesTheRest) {
  // A null "with" is accepted, and success answers with the text "null".
  auto opened = open({{"path", "https://example.com/"}, {"with", nullptr}});
  EXPECT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "null");
  EXPECT_TRUE(open({{"path", "mailto:a@example.com"}}).ok);

  // Each refusal has its exact message: a disallowed scheme, a page naming the program to open
  // with, and a path of kMaxAddressLength characters added to the prefix.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"path", "file:///etc/passwd"}},
       "Refused to open the address: only http, https, mailto and tel addresses can be opened "
       "outside the program"},
      {{{"path", "javascript:alert(1)"}},
       "Refused to open the address: only http, https, mailto and tel addresses can be opened "
       "outside the program"},
      {{{"path", "https://example.com/"}, {"with", "firefox"}},
       "Refused to open the address: the page cannot choose the program that opens it"},
      {{{"path", "https://example.com/" + std::string(casement::plugins::kMaxAddressLength, 'a')}},
       "Refused to open the address: the address is too long"},
  };
  for (const auto& [body, text] : refused) {
    auto reply = open(body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, text);
  }
  // A missing, null or numeric path fails as an argument error before any address check.
  for (const Json& body : {Json::object(), Json{{"path", nullptr}}, Json{{"path", 5}}}) {
    auto reply = open(body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("invalid args `path` for command `open`: ", 0), 0u) << reply.text;
  }
  auto failed = open({{"path", "https://fails.example/"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Failed to open the address: no handler");
  // Only the three permitted addresses reach the launcher, in call order. The "fails" address does
  // reach it, and the error comes back from the launcher.
  EXPECT_EQ(launches_.wait_for(3),
            (std::vector<std::string>{"https://example.com/", "mailto:a@example.com",
                                      "https://fails.example/"}));
}

// "execute" is claimed but answered as not available. The reply is read with no wait, so it must
// arrive before command returns. "launch" is not claimed at all.
TEST_F(ShellOpen, KnowsItsOtherCommandsButDoesNotServeThem) {
  casement::CommandCall call;
  std::vector<casement::Reply> replies;
  call.answer = casement::CallAnswer([&](casement::Reply r) { replies.push_back(std::move(r)); });
  EXPECT_TRUE(plugin_.command("execute", call));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "plugin:shell|execute is not available");
  EXPECT_FALSE(plugin_.command("launch", call));
}

// Each new-window request is handled. Only the https link is launched outside, and no window is
// created for any of them.
TEST(ShellNewWindows, LinksForNewWindowsOpenOutsideWhenTheirAddressMay) {
  Launches launches;
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  auto* headless = backend.get();
  casement::AppBuilder builder;
  builder.with_backend(std::move(backend));
  builder.register_plugin(casement::plugins::shell_plugin(launches.settings()));
  auto app = casement::build_app(std::move(builder), casement::AppContext{});
  ASSERT_TRUE(app) << app.error();

  EXPECT_TRUE(headless->simulate_new_window_request("main", "javascript:alert(1)"));
  EXPECT_TRUE(headless->simulate_new_window_request("main", "file:///etc/passwd"));
  EXPECT_TRUE(headless->simulate_new_window_request("main", "https://example.com/link"));
  EXPECT_EQ(launches.wait_for(1), std::vector<std::string>{"https://example.com/link"});
  EXPECT_EQ(headless->window_labels().size(), 0u);
}

}  // namespace
