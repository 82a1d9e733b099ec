// Letterboxing on the grid, the platform lines' version text, and launching a program with
// its output captured.
#include "platform_hardening/letterboxing.hpp"
#include "platform_hardening/platform_log.hpp"

#include <platform/process_output.hpp>

#include <gtest/gtest.h>

namespace {

using casement::PhysicalSize;
using quillmoor::platform_hardening::letterbox_size;
using quillmoor::platform_hardening::letterboxing_line;
using quillmoor::platform_hardening::platform_probe;
using quillmoor::platform_hardening::trim_unicode_whitespace;
using quillmoor::platform_hardening::version_line;

TEST(Letterboxing, SnapsDownToTheGrid) {
  struct Case {
    PhysicalSize from, to;
  };
  const Case cases[] = {
      {{1280, 800}, {1200, 800}},   {{1366, 768}, {1300, 750}},
      {{1600, 1000}, {1600, 1000}}, {{1299, 749}, {1200, 700}},
      {{99, 49}, {0, 0}},           {{4294967295u, 4294967295u}, {4294967200u, 4294967250u}},
  };
  for (const auto& c : cases) {
    PhysicalSize got = letterbox_size(c.from);
    EXPECT_EQ(got.width, c.to.width) << c.from.width;
    EXPECT_EQ(got.height, c.to.height) << c.from.height;
  }
  EXPECT_EQ(letterboxing_line({1366, 768}, {1300, 750}),
            "Letterboxing: snapped 1366x768 \xE2\x86\x92 1300x750");
}

TEST(PlatformLines, LinuxTexts) {
  EXPECT_EQ(platform_probe().platform_line, "Platform: Linux");
  EXPECT_EQ(platform_probe().program, "uname");
  EXPECT_EQ(platform_probe().args, (std::vector<std::string>{"-sr"}));
  EXPECT_EQ(platform_probe().version_prefix, "Linux version: ");
  EXPECT_EQ(platform_probe().hardened_line, "Linux hardening applied");
}

TEST(PlatformLines, VersionTextDecodedAndTrimmed) {
  struct Case {
    std::string standard_output;
    std::optional<int> exit_code;
    std::string line;
  };
  const Case cases[] = {
      {"\r\n\r\nMicrosoft Windows [Version 10.0.22631.4037]\r\n\r\n", 0,
       "Microsoft Windows [Version 10.0.22631.4037]"},
      {"Linux 6.1.0-18-amd64\n", 0, "Linux 6.1.0-18-amd64"},
      // Only the ends: white space inside stays.
      {" \t a  b \t ", 0, "a  b"},
      // Unicode white space beyond ASCII, at both ends.
      {"\u3000\u00A0\xC2\x85\u2028x\u2029\u202F\u205F", 0, "x"},
      // Not white space: a zero-width space and a byte-order mark.
      {"\u200Bx\uFEFF", 0, "\u200Bx\uFEFF"},
      // Invalid sequences become U+FFFD.
      {"bad \xFF\xC3 end\n", 0, "bad \uFFFD\uFFFD end"},
      // A program that fails still gives its line; so does one that writes nothing.
      {"partial\n", 1, "partial"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    platform::CommandOutput out;
    out.standard_output = c.standard_output;
    out.standard_error = "ignored";
    out.exit_code = c.exit_code;
    auto line = version_line(platform_probe(), out);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Linux version: " + c.line) << c.standard_output;
  }
  EXPECT_FALSE(version_line(platform_probe(), std::nullopt));
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

TEST(ProcessOutput, CapturesBothOutputsAndTheExitCode) {
  auto out = platform::run_command_output(
      "sh", {"-c", "printf 'one\\000two\\n'; printf 'oops' >&2; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->standard_output, std::string("one\0two\n", 8));
  EXPECT_EQ(out->standard_error, "oops");
  EXPECT_EQ(out->exit_code, 3);

  // Output larger than a pipe holds, on both streams at once.
  auto big = platform::run_command_output(
      "sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->standard_output.size(), 300000u);
  EXPECT_EQ(big->standard_error.size(), 200000u);

  // Arguments go over as they are, never through a shell.
  auto echoed = platform::run_command_output("printf", {"%s|", "$(id)", "a b", ";"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->standard_output, "$(id)|a b|;|");

  // Its standard input is empty, and no descriptor of ours but the three streams reaches it.
  auto alone = platform::run_command_output("sh", {"-c", "cat; ls /proc/self/fd"});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->standard_output, "0\n1\n2\n3\n");  // 3: the listing's own

  auto killed = platform::run_command_output("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
}

TEST(ProcessOutput, AProgramThatCannotStartGivesNone) {
  std::string error;
  EXPECT_FALSE(platform::run_command_output("quillmoor-no-such-program", {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(platform::run_command_output("/nonexistent/uname", {"-sr"}));
}

}  // namespace
