#include "core/text_line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "case_name.h"
#include "memory_file_system.h"

namespace kestam {
namespace {

using testing::FileOp;
using testing::MemoryFileSystem;

using namespace std::string_literals;


// More than any line of the cases below.
constexpr std::size_t kWhole = 1 << 20;

struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;  // after these, the next readLine raises
};

std::vector<LineCase> lineCases() {
  // Long enough to cross the reader's buffer, so that a CR LF pair is split.
  const std::string first(4095, 'x');
  const std::string second(5000, 'y');
  return {
      {"empty", "", {}},
      {"last line without line end", "abc", {"abc"}},
      {"cr lf", "a\r\nb\r\n", {"a", "b"}},
      {"lone cr", "a\rb\r", {"a", "b"}},
      {"cr alone is an empty line", "\r", {""}},
      {"two cr then lf", "a\r\r\nb", {"a", "", "b"}},
      {"lf is stored", "a\nb\r\nc", {"a\nb", "c"}},
      {"lf after a pair begins a line", "\r\n\n", {"", "\n"}},
      {"cr after stored lf is stored", "a\n\rb\rc", {"a\n\rb", "c"}},
      {"only the first cr after lf is stored", "\n\r\rX", {"\n\r", "X"}},
      {"lf lf then cr", "a\n\nb\r\r\n", {"a\n\nb", ""}},
      {"nul separates lf from cr", "a\n\0\rb"s, {"a\n", "b"}},
      {"nul dropped everywhere", "\0a\0b\0\r\n\0"s, {"ab", ""}},
      {"nul between cr and lf keeps the lf", "a\r\0\nb"s, {"a", "\nb"}},
      {"byte 26 ends the data", "a\r\n\x1a" "b\r\n", {"a"}},
      {"byte 26 inside a line", "ab\x1a\r\ncd", {"ab"}},
      {"byte 26 after a cr", "a\r\x1a\n", {"a"}},
      {"byte 26 first", "\x1a" "abc", {}},
      {"other bytes kept", " \t,\"\xb3\xff \r\n", {" \t,\"\xb3\xff "}},
      {"lines across the buffer", first + "\r\n" + second + "\x1a" "z",
       {first, second}},
  };
}

class TextLineReaderCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(TextLineReaderCases, GivesTheLinesThenInputPastEndOfFile) {
  const LineCase& c = GetParam();
  MemoryFileSystem files;
  files.addFile("T.TXT", c.bytes);
  RunFile file = RunPath::locate(files, "T.TXT", Place::menuWalk)
                     .open(OpenMode::readOnly, Place::menuProbe);
  TextLineReader reader(file, Place::menuRead);
  for (const std::string& expected : c.lines) {
    // atEnd may be asked any number of times without taking anything.
    ASSERT_FALSE(reader.atEnd());
    ASSERT_FALSE(reader.atEnd());
    const TextLine line = reader.readLine(kWhole);
    EXPECT_EQ(line.text, expected);
    EXPECT_FALSE(line.cut);
    EXPECT_EQ(line.heldLineFeed, expected.find('\n') != std::string::npos);
  }
  EXPECT_TRUE(reader.atEnd());
  try {
    reader.readLine(kWhole);
    FAIL() << "no error after the last line";
  } catch (const RunError& error) {
    EXPECT_EQ(error.message(), "Input past end of file");
  }
  EXPECT_TRUE(reader.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Lines, TextLineReaderCases, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return testing::testNameOf(info.param.name); });

struct KeptCase {
  const char* name;
  std::string bytes;
  std::size_t keep;
  std::vector<TextLine> lines;  // the whole file
};

std::vector<KeptCase> keptCases() {
  const std::string longLine(10'000, 'x');
  return {
      {"shorter than kept", "ab\r\ncd", 3, {{"ab", false, false}, {"cd", false, false}}},
      {"exactly kept", "abc\r\n", 3, {{"abc", false, false}}},
      {"one byte more", "abcd\r\nef\r\n", 3, {{"abc", true, false}, {"ef", false, false}}},
      {"nothing kept", "abc\r\n\r\nd", 0, {{"", true, false}, {"", false, false}, {"", true, false}}},
      {"nul is not counted", "a\0b\0c\0\r\n"s, 3, {{"abc", false, false}}},
      // The line rules hold in the part dropped: a CR right after an LF
      // there is stored, and does not end the line.
      {"line feed in the part dropped", "abcd\n\rstill\rnext\r", 2,
       {{"ab", true, true}, {"ne", true, false}}},
      {"byte 26 in the part dropped", "abcdef\x1a" "gh\r\n", 2, {{"ab", true, false}}},
      {"a line across many buffers", longLine + "\r\n" + "z", 5,
       {{"xxxxx", true, false}, {"z", false, false}}},
  };
}

class TextLineReaderKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(TextLineReaderKept, KeepsTheFirstBytesAndReadsTheRestToTheLineEnd) {
  const KeptCase& c = GetParam();
  MemoryFileSystem files;
  files.addFile("T.TXT", c.bytes);
  RunFile file = RunPath::locate(files, "T.TXT", Place::menuWalk)
                     .open(OpenMode::readOnly, Place::menuProbe);
  TextLineReader reader(file, Place::menuRead);
  for (const TextLine& expected : c.lines) {
    ASSERT_FALSE(reader.atEnd());
    const TextLine line = reader.readLine(c.keep);
    EXPECT_EQ(line.text, expected.text);
    EXPECT_EQ(line.cut, expected.cut);
    EXPECT_EQ(line.heldLineFeed, expected.heldLineFeed);
  }
  EXPECT_TRUE(reader.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Lines, TextLineReaderKept, ::testing::ValuesIn(keptCases()),
                         [](const auto& info) { return testing::testNameOf(info.param.name); });

TEST(TextLineReader, ReadFailureRaisesTheMessageOfTheReadersPlace) {
  MemoryFileSystem files;
  files.addFile("T.TXT", "line\r\n");
  RunFile file = RunPath::locate(files, "T.TXT", Place::menuWalk)
                     .open(OpenMode::readOnly, Place::menuProbe);
  TextLineReader reader(file, Place::menuRead);
  // The menu's lines read as a file that must exist: a missing
  // directory is "File not found" there, where the probe said "Path not
  // found".
  files.failOp(FileOp::readAt, FileFault::pathNotFound);
  try {
    reader.readLine(kWhole);
    FAIL() << "the read failure was lost";
  } catch (const RunError& error) {
    EXPECT_EQ(error.message(), "File not found");
    EXPECT_EQ(error.place(), Place::menuRead);
    EXPECT_EQ(error.detail().rfind("T.TXT: ", 0), 0u) << error.detail();
  }
}

}  // namespace
}  // namespace kestam
