// A byte reply written piece by piece crosses to the page as the same text as the list whole.
#include <casement/bridge.hpp>
#include <casement/ipc.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ByteReplyWriter, PiecesOfAnySizeGiveTheTextOfTheWholeList) {
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 128);
  // Pieces that end inside a group of seven, fill one exactly, and span several.
  for (std::size_t piece : {1, 3, 6, 7, 8, 13, 14, 15, 99, 100}) {
    casement::ByteReplyWriter writer(piece % 2 == 0 ? bytes.size() : 0);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      writer.append(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      writer.append({});
    }
    const casement::Reply reply = std::move(writer).finish();
    EXPECT_TRUE(reply.ok);
    for (auto form : {casement::ByteForm::Ascii, casement::ByteForm::Base64}) {
      EXPECT_EQ(casement::page_answer_text(reply, form),
                casement::page_answer_text(casement::reply_bytes(bytes), form))
          << "pieces of " << piece;
    }
  }
  EXPECT_EQ(casement::page_answer_text(casement::ByteReplyWriter(5).finish()), "b");
  EXPECT_EQ(
      casement::page_answer_text(casement::ByteReplyWriter().finish(), casement::ByteForm::Base64),
      "B");
}

}  // namespace
