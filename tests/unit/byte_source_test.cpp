// A byte list read from where it lies crosses to the page as the same text as the list whole.
#include <casement/bridge.hpp>
#include <casement/ipc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A source over `bytes` that notes every read and fails a read that reaches `fail_at`.
casement::Reply source_reply(const std::vector<std::uint8_t>& bytes,
                             std::vector<std::pair<std::uint64_t, std::size_t>>* reads,
                             std::uint64_t fail_at = UINT64_MAX) {
  casement::ByteSource source;
  source.size = bytes.size();
  source.read = [bytes, reads, fail_at](
                    std::uint64_t offset,
                    std::span<std::uint8_t> into) -> std::optional<std::string> {
    reads->emplace_back(offset, into.size());
    if (offset + into.size() > fail_at) return "Failed to read f: it broke";
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return std::nullopt;
  };
  return casement::reply_byte_source(std::move(source));
}

TEST(ByteSource, ReadInPiecesItGivesTheTextOfTheWholeList) {
  constexpr std::size_t kPiece = 7 * 3 * 16 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                           kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 3}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 128);
    for (auto form : {casement::ByteForm::Ascii, casement::ByteForm::Base64}) {
      std::vector<std::pair<std::uint64_t, std::size_t>> reads;
      EXPECT_EQ(casement::page_answer_text(source_reply(bytes, &reads), form),
                casement::page_answer_text(casement::reply_bytes(bytes), form))
          << size << " bytes";
      // Each byte is read once, in order, a piece at a time.
      std::uint64_t next = 0;
      for (const auto& [offset, count] : reads) {
        EXPECT_EQ(offset, next);
        EXPECT_LE(count, kPiece);
        next += count;
      }
      EXPECT_EQ(next, size);
    }
  }
}

TEST(ByteSource, AReadThatFailsAnswersItsTextAlone) {
  const std::vector<std::uint8_t> bytes(400000, 0xFF);
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  for (auto form : {casement::ByteForm::Ascii, casement::ByteForm::Base64}) {
    EXPECT_EQ(casement::page_answer_text(source_reply(bytes, &reads, 390000), form),
              "eFailed to read f: it broke");
  }
}

}  // namespace
