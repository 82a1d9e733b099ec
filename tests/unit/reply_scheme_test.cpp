// The shell's reply scheme serves only parked replies, by their exact token.
#include "support/command_fixture.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReplySchemeTest, AnythingButAParkedReplyIsNotFound) {
  quillmoor::testing::HeadlessApp app;
  for (const char* uri : {"casement://localhost/reply/", "casement://localhost/reply/00112233",
                          "casement://localhost/index.html", "casement://evil/reply/x"}) {
    auto response = app.backend().fetch(uri);
    ASSERT_TRUE(response) << uri;
    EXPECT_EQ(response->status, 404) << uri;
    EXPECT_EQ(response->headers.count("Access-Control-Allow-Origin"), 0u) << uri;
  }
}

}  // namespace
