// The seed custody commands leave no copy of a seed in freed memory: every heap block freed
// while a wrap or an unwrap runs is searched for the seed, as Base64 text and as raw bytes.
// The program's allocation functions are replaced in this test program to do the search.
#include "lib/dispatcher.hpp"
#include "support/command_fixture.hpp"
#include "support/keyring_fixture.hpp"

#include <casement/app.hpp>

#include <platform/base64.hpp>
#include <platform/keyring.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the freed blocks are searched for: fixed storage, never the heap.
struct Needles {
  char text[64];
  std::size_t text_size = 0;
  unsigned char raw[32];
  std::atomic<bool> armed{false};
  std::atomic<int> found{0};
};
Needles needles;

void search_freed(void* block) {
  if (block == nullptr || !needles.armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(block);
  if (memmem(block, size, needles.text, needles.text_size) != nullptr ||
      memmem(block, size, needles.raw, sizeof needles.raw) != nullptr) {
    needles.found.fetch_add(1);
  }
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  search_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  search_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  search_freed(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  search_freed(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  search_freed(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  search_freed(p);
  std::free(p);
}

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using casement::Json;

class SeedMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::use_private_session_bus();
    platform::keyring::set_operation_timeout(4s);
  }

  void SetUp() override {
    home_ = testing::fresh_folder("keyring");
    daemon_.emplace(home_, testing::kKeyringPassword);
    app_.emplace();
    for (std::size_t i = 0; i < sizeof needles.raw; ++i) {
      needles.raw[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
    }
    const std::string text = platform::encode_base64(needles.raw);
    std::memcpy(needles.text, text.data(), text.size());
    needles.text_size = text.size();
    seed_b64_ = text;
  }

  void TearDown() override {
    needles.armed = false;
    app_.reset();
    daemon_.reset();
    std::filesystem::remove_all(home_);
  }

  // Runs the call with the search armed; the answer (the test's own copy) is read after.
  casement::Reply searched_call(const std::string& name, Json body) {
    needles.found = 0;
    needles.armed = true;
    auto dispatched = app_->dispatch(name, std::move(body));
    std::optional<casement::Reply> reply = dispatched.sink->wait();
    // What the answering callbacks free after the answer is freed by now.
    (void)casement::call_on_main_thread(app_->app(), [] {});
    std::this_thread::sleep_for(100ms);
    needles.armed = false;
    EXPECT_TRUE(dispatched.matched);
    if (!reply) return casement::reply_error("no answer");
    return *reply;
  }

  std::string seed_b64_;
  std::filesystem::path home_;
  std::optional<testing::KeyringDaemon> daemon_;
  std::optional<testing::HeadlessApp> app_;
};

TEST_F(SeedMemory, WrapAndUnwrapLeaveNoCopyOfTheSeedInFreedMemory) {
  casement::Reply wrapped =
      searched_call("se_wrap_seed", Json{{"userId", "alice"}, {"seedB64", seed_b64_}});
  ASSERT_TRUE(wrapped.ok) << wrapped.text;
  EXPECT_EQ(needles.found.load(), 0) << "freed blocks held the seed while it was wrapped";

  const Json envelope = Json::parse(Json::parse(wrapped.text).get<std::string>());
  casement::Reply unwrapped =
      searched_call("se_unwrap_seed", Json{{"userId", "alice"},
                                           {"ephemeralPubB64", envelope["ephemeral_pub_b64"]},
                                           {"wrappedSeedB64", envelope["wrapped_seed_b64"]},
                                           {"nonceB64", envelope["nonce_b64"]}});
  ASSERT_TRUE(unwrapped.ok) << unwrapped.text;
  EXPECT_EQ(Json::parse(unwrapped.text), seed_b64_);
  EXPECT_EQ(needles.found.load(), 0) << "freed blocks held the seed while it was unwrapped";
}

}  // namespace
}  // namespace quillmoor
