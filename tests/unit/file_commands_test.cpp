// read_dropped_file on real files, pick_file against the headless dialog.
#include "lib/file_commands.hpp"
#include "support/command_fixture.hpp"

#include <casement/bridge.hpp>

#include <casement/plugins/dialog.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using quillmoor::testing::HeadlessApp;

// Creates a unique folder under the system temp path. mkdtemp fills in the XXXXXX of the pattern
// in place, which is why the writable pattern.data() is passed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the folder and everything written into it when the fixture ends.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Writes the bytes in binary mode, so they land unchanged, and returns the full path for use as
  // a command argument.
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Members are built in declaration order, dir then app, and destroyed in reverse. The app
// therefore goes away before its files are removed.
class FileCommandsTest : public ::testing::Test {
 protected:
  std::optional<casement::Reply> read(const casement::CallBody& body) {
    return app.call("read_dropped_file", body);
  }

  // Polls the headless backend for up to 5000 × 1 ms, about 5 s, until at least n file dialogs
  // have opened. It returns false on timeout, so callers can assert before they push an answer.
  bool wait_for_dialogs(std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (app.backend().open_file_dialogs() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  TempDir dir;
  HeadlessApp app;
};

// The text a byte reply of `bytes` crosses to the page as, on its own and inside a batch.
std::pair<std::string, std::string> page_texts(const casement::Reply& reply) {
  // Comparing both forms against a reply built straight from the expected bytes checks the content
  // without hard-coding either encoding.
  return {casement::page_answer_text(reply),
          casement::page_answer_text(reply, casement::ByteForm::Base64)};
}
// Builds the reference reply from the expected bytes.
std::pair<std::string, std::string> page_texts(const std::vector<std::uint8_t>& bytes) {
  return page_texts(casement::reply_bytes(bytes));
}

TEST_F(FileCommandsTest, ReadsTheWholeFileAsAByteReply) {
  using Bytes = std::vector<std::uint8_t>;
  // Lengths around a group of seven, the pieces the file is read in and the parts a large one
  // goes to the page in.
  constexpr std::size_t kPiece = 7 * 3 * 16 * 1024;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{4}, std::size_t{7}, std::size_t{13}, std::size_t{300000},
        kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5, casement::kBytePartSize + 5}) {
    Bytes bytes(size);
    // The i / 251 term shifts the pattern, so it does not repeat every 256 bytes. For example, i =
    // 251 gives 1757 + 1 = 1758, which is 222 as a byte.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // Four bytes is replaced by the edge values 0, 127, 128 and 255.
    if (size == 4) bytes = {0, 127, 128, 255};
    auto reply = read(Json{{"path", dir.write("file" + std::to_string(size), bytes)}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(page_texts(*reply), page_texts(bytes)) << size << " bytes";
  }
  // An empty file still succeeds as a byte reply whose page text is the short fixed form.
  EXPECT_EQ(casement::page_answer_text(*read(Json{{"path", dir.write("empty", {})}})), "b");

  // Files whose size the OS does not know beforehand are read to their end too.
  auto reply = read(Json{{"path", "/proc/self/status"}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_GT(casement::page_answer_text(*reply).size(), 100u);
}

// The file is read where it lies as the page takes it: the bytes it has when it is opened, and
// a clear failure when it loses some of them before they are read.
TEST_F(FileCommandsTest, AFileThatChangesWhileItIsReadGivesWhatItHadOrAClearFailure) {
  const std::vector<std::uint8_t> bytes(1000, 0x41);
  const std::string grows = dir.write("grows", bytes);
  // The page text is built only after the append, yet it equals the original 1000 bytes of 0x41.
  // The bytes added after opening are not taken.
  auto grown = read(Json{{"path", grows}});
  ASSERT_TRUE(grown);
  std::ofstream(grows, std::ios::app) << "more";
  EXPECT_EQ(page_texts(*grown), page_texts(bytes));

  const std::string shrinks = dir.write("shrinks", bytes);
  auto shrunk = read(Json{{"path", shrinks}});
  ASSERT_TRUE(shrunk);
  // After truncating to 10 bytes, building the page text fails partway. Both forms carry the same
  // message behind a leading "e".
  ASSERT_EQ(::truncate(shrinks.c_str(), 10), 0);
  const std::string failure =
      "Failed to read " + shrinks + ": the file became shorter while it was read";
  EXPECT_EQ(page_texts(*shrunk), std::make_pair("e" + failure, "e" + failure));
}

TEST_F(FileCommandsTest, FailuresNameThePathAsGivenAndTheOsError) {
  // The path keeps its ./, its .. and its space when echoed, because failures quote the path as
  // given, not a normalized one.
  const std::string missing = dir.path() + "/./nowhere/../missing file.bin";
  auto reply = read(Json{{"path", missing}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Failed to read " + missing + ": No such file or directory (os error 2)");

  // A folder fails with errno 21.
  reply = read(Json{{"path", dir.path()}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Failed to read " + dir.path() + ": Is a directory (os error 21)");

  // An empty path fails with errno 2, and the message has nothing between "read" and the colon.
  reply = read(Json{{"path", ""}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "Failed to read : No such file or directory (os error 2)");

  // A NUL inside the path would cut it short to another, readable file.
  const std::string readable = dir.write("readable", {1, 2, 3});
  // If the NUL were passed on, the path would shorten to the readable file. Each case must instead
  // fail with errno 22 and echo the full path, NUL included.
  for (const std::string& cut : {readable + std::string(1, '\0') + ".png", std::string(1, '\0'),
                                 readable + std::string(1, '\0')}) {
    reply = read(Json{{"path", cut}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, "Failed to read " + cut + ": Invalid argument (os error 22)");
  }
  // The same path as the page writes it: a JSON string with an escaped NUL.
  reply = read(Json::parse(R"({"path":")" + readable + R"(\u0000x"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "Failed to read " + readable + std::string(1, '\0') +
                             "x: Invalid argument (os error 22)");

  // Only a regular file is read: anything else might never end, or never open.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, /dev/null and /dev/zero are all refused with errno 22 before any read.
  for (const std::string& odd : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    reply = read(Json{{"path", odd}});
    ASSERT_TRUE(reply) << odd;
    EXPECT_EQ(reply->text, "Failed to read " + odd + ": Invalid argument (os error 22)");
  }

  // The check runs only when not root, since root reads files whatever their mode bits.
  if (::geteuid() != 0) {
    std::string locked = dir.write("locked", {1, 2, 3});
    ::chmod(locked.c_str(), 0);
    reply = read(Json{{"path", locked}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "Failed to read " + locked + ": Permission denied (os error 13)");
  }
}

// Twenty reads of a FIFO are dispatched without waiting for their answers.
TEST_F(FileCommandsTest, ReadsOfAFifoHoldNoWorker) {
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<HeadlessApp::Dispatched> reads;
  for (int i = 0; i < 20; ++i)
    reads.push_back(app.dispatch("read_dropped_file", Json{{"path", fifo}}));
  // More reads than the pool has workers, and a normal read after them is still answered.
  auto after = read(Json{{"path", dir.write("small", {65, 66, 10})}});
  ASSERT_TRUE(after);
  EXPECT_EQ(casement::page_answer_text(*after),
            casement::page_answer_text(casement::reply_bytes({65, 66, 10})));
  // Each FIFO read ends with errno 22, so none is left waiting on the pipe.
  for (auto& d : reads) {
    auto reply = d.sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "Failed to read " + fifo + ": Invalid argument (os error 22)");
  }
}

// Each malformed body fails argument parsing with its own message, and no file is touched.
TEST_F(FileCommandsTest, ArgumentFailuresComeBeforeAnyRead) {
  auto reply = read(casement::RawBody{'/', 'e', 't', 'c'});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text,
            "invalid args `path` for command `read_dropped_file`: command read_dropped_file "
            "expected a value "
            "for key path but the IPC call used a bytes payload");
  reply = read(Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text,
            "invalid args `path` for command `read_dropped_file`: command read_dropped_file "
            "missing required key path");
  reply = read(Json{{"path", nullptr}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      reply->text,
      "invalid args `path` for command `read_dropped_file`: invalid type: null, expected a string");
}

TEST_F(FileCommandsTest, PickFileShowsTheThreeFiltersAndAnswersTheChoice) {
  // The test waits for the dialog to open before pushing an answer for it.
  auto d = app.dispatch("pick_file");
  ASSERT_TRUE(d.matched);
  ASSERT_TRUE(wait_for_dialogs(1));
  app.backend().push_file_dialog_answer("/home/u/Pictures/cat.png");
  auto reply = d.sink->wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  // The chosen path comes back as a JSON string.
  EXPECT_EQ(reply->text, R"("/home/u/Pictures/cat.png")");

  // Exactly one dialog request is recorded. It has three filters in this order, single selection
  // and no title.
  auto requests = app.backend().file_dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& filters = requests[0].filters;
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0].name, "All Files");
  EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"*"}));
  EXPECT_EQ(filters[1].name, "Images");
  EXPECT_EQ(filters[1].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp"}));
  EXPECT_EQ(filters[2].name, "Documents");
  EXPECT_EQ(filters[2].extensions, (std::vector<std::string>{"pdf", "doc", "docx", "txt"}));
  EXPECT_FALSE(requests[0].multiple);
  EXPECT_FALSE(requests[0].title);
}

TEST_F(FileCommandsTest, PickFileCancelledIsNull) {
  auto d = app.dispatch("pick_file");
  ASSERT_TRUE(wait_for_dialogs(1));
  // Cancelling the dialog answers a successful null, not an error.
  app.backend().push_file_dialog_answer(std::nullopt);
  auto reply = d.sink->wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->text, "null");
}

TEST_F(FileCommandsTest, TwoPicksOpenTwoDialogsEachAnsweredByItsOwn) {
  auto first = app.dispatch("pick_file");
  ASSERT_TRUE(wait_for_dialogs(1));
  auto second = app.dispatch("pick_file");
  ASSERT_TRUE(wait_for_dialogs(2));
  // Both open at once, and the main loop still serves other calls meanwhile.
  auto other = app.call("is_dev_build");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text, "false");
  EXPECT_EQ(first.sink->count(), 0u);

  // The answers are pushed in order, and each reaches the dialog opened in that order: /a.txt to
  // the first, /b.pdf to the second.
  app.backend().push_file_dialog_answer("/a.txt");
  app.backend().push_file_dialog_answer("/b.pdf");
  auto a = first.sink->wait();
  auto b = second.sink->wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, R"("/a.txt")");
  EXPECT_EQ(b->text, R"("/b.pdf")");
}

TEST(ChosenPathText, ConvertsToUnicodeTextAndLocalPaths) {
  using casement::plugins::chosen_path_text;
  // Plain and valid UTF-8 paths come back unchanged.
  EXPECT_EQ(chosen_path_text("/home/u/a b.png"), "/home/u/a b.png");
  EXPECT_EQ(chosen_path_text("/home/u/caf\xc3\xa9.txt"), "/home/u/caf\xc3\xa9.txt");
  // Bytes that are not UTF-8 become U+FFFD, one per ill-formed sequence.
  EXPECT_EQ(chosen_path_text("/tmp/\xff\xfe.png"), "/tmp/\xef\xbf\xbd\xef\xbf\xbd.png");
  EXPECT_EQ(chosen_path_text("/tmp/\xe2\x82.png"), "/tmp/\xef\xbf\xbd.png");
  // file: URLs are percent-decoded to local paths. %20 becomes a space, and %FF, which is not
  // UTF-8, becomes U+FFFD.
  EXPECT_EQ(chosen_path_text("file:///home/u/a%20b.png"), "/home/u/a b.png");
  EXPECT_EQ(chosen_path_text("file:///tmp/%FF.png"), "/tmp/\xef\xbf\xbd.png");
  // A URL that is not a file: URL has no local path, so the result is nullopt.
  EXPECT_EQ(chosen_path_text("https://example.org/a.png"), std::nullopt);
}

TEST_F(FileCommandsTest, PickFileAnswersUnicodeTextForOddPaths) {
  auto d = app.dispatch("pick_file");
  ASSERT_TRUE(wait_for_dialogs(1));
  // The full round trip through pick_file: the invalid byte reaches the page as U+FFFD inside the
  // JSON string.
  app.backend().push_file_dialog_answer(std::string("/tmp/\xff.png"));
  auto reply = d.sink->wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->text, "\"/tmp/\xef\xbf\xbd.png\"");
}

}  // namespace
