// SPDX-License-Identifier: MIT
#include "core/text_line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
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
  std::size_t keep;             // of each line
  std::vector<TextLine> lines;  // after these, the next readLine raises
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// A case whose lines are kept whole: none is cut, and a line held an LF
// when its text has one.
LineCase whole(const char* name, std::string bytes, const std::vector<std::string>& lines) {
  LineCase c{name, std::move(bytes), kWhole, {}};
  for (const std::string& text : lines)
    c.lines.push_back({text, false, text.find('\n') != std::string::npos});
  return c;
}

std::vector<LineCase> lineCases() {
  // Long enough to cross the reader's buffer, so that a CR LF pair is split.
  const std::string first(4095, 'x');
  const std::string second(5000, 'y');
  const std::string longLine(10'000, 'x');
  return {
      whole("empty", "", {}),
      whole("last line without line end", "abc", {"abc"}),
      whole("cr lf", "a\r\nb\r\n", {"a", "b"}),
      whole("lone cr", "a\rb\r", {"a", "b"}),
      whole("cr alone is an empty line", "\r", {""}),
      whole("two cr then lf", "a\r\r\nb", {"a", "", "b"}),
      whole("lf is stored", "a\nb\r\nc", {"a\nb", "c"}),
      whole("lf after a pair begins a line", "\r\n\n", {"", "\n"}),
      whole("cr after stored lf is stored", "a\n\rb\rc", {"a\n\rb", "c"}),
      whole("only the first cr after lf is stored", "\n\r\rX", {"\n\r", "X"}),
      whole("lf lf then cr", "a\n\nb\r\r\n", {"a\n\nb", ""}),
      whole("nul separates lf from cr", "a\n\0\rb"s, {"a\n", "b"}),
      whole("nul dropped everywhere", "\0a\0b\0\r\n\0"s, {"ab", ""}),
      whole("nul between cr and lf keeps the lf", "a\r\0\nb"s, {"a", "\nb"}),
      whole("byte 26 ends the data",
            "a\r\n\x1a"
            "b\r\n",
            {"a"}),
      whole("byte 26 inside a line", "ab\x1a\r\ncd", {"ab"}),
      whole("byte 26 after a cr", "a\r\x1a\n", {"a"}),
      whole("byte 26 first",
            "\x1a"
            "abc",
            {}),
      whole("other bytes kept", " \t,\"\xb3\xff \r\n", {" \t,\"\xb3\xff "}),
      whole("lines across the buffer",
            first + "\r\n" + second +
                "\x1a"
                "z",
            {first, second}),
      // The first bytes kept, the rest read to the line end and dropped.
      {"shorter than kept", "ab\r\ncd", 3, {{"ab", false, false}, {"cd", false, false}}},
      {"exactly kept", "abc\r\n", 3, {{"abc", false, false}}},
      {"one byte more", "abcd\r\nef\r\n", 3, {{"abc", true, false}, {"ef", false, false}}},
      {"nothing kept",
       "abc\r\n\r\nd",
       0,
       {{"", true, false}, {"", false, false}, {"", true, false}}},
      {"nul is not counted", "a\0b\0c\0\r\n"s, 3, {{"abc", false, false}}},
      // The line rules hold in the part dropped: a CR right after an LF
      // there is stored, and does not end the line.
      {"line feed in the part dropped",
       "abcd\n\rstill\rnext\r",
       2,
       {{"ab", true, true}, {"ne", true, false}}},
      {"byte 26 in the part dropped",
       "abcdef\x1a"
       "gh\r\n",
       2,
       {{"ab", true, false}}},
      {"a line across many buffers",
       longLine + "\r\n" + "z",
       5,
       {{"xxxxx", true, false}, {"z", false, false}}},
  };
}

class TextLineReaderCases : public ::testing::TestWithParam<LineCase> {};

/// `lines` read from `file`, each kept to `keep`, then the end of data.
void expectLines(RunFile& file, std::size_t keep, const std::vector<TextLine>& lines) {
  TextLineReader reader(file, Place::menuRead);
  for (const TextLine& expected : lines) {
    // atEnd may be asked any number of times without taking anything.
    ASSERT_FALSE(reader.atEnd());
    ASSERT_FALSE(reader.atEnd());
    const TextLine line = reader.readLine(keep);
    EXPECT_EQ(line.text, expected.text);
    EXPECT_EQ(line.cut, expected.cut);
    EXPECT_EQ(line.heldLineFeed, expected.heldLineFeed);
  }
  EXPECT_TRUE(reader.atEnd());
  try {
    reader.readLine(keep);
    FAIL() << "no error after the last line";
  } catch (const RunError& error) {
    EXPECT_EQ(error.message(), "Input past end of file");
  }
  EXPECT_TRUE(reader.atEnd());
}

RunFile openText(MemoryFileSystem& files) {
  return RunPath::locate(files, "T.TXT", Place::menuWalk)
      .open(OpenMode::readOnly, Place::menuProbe);
}

TEST_P(TextLineReaderCases, GivesTheLinesAsKeptThenInputPastEndOfFile) {
  const LineCase& c = GetParam();
  MemoryFileSystem files;
  files.addFile("T.TXT", c.bytes);
  RunFile file = openText(files);
  expectLines(file, c.keep, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Lines, TextLineReaderCases, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return testing::testNameOf(info.param.name); });

// --- sparse files ------------------------------------------------------------

struct SparseCase {
  const char* name;
  std::uint64_t size;
  std::map<std::uint64_t, std::string> extents;  // the data stored, by offset
  std::size_t keep;
  std::vector<TextLine> lines;
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// With one byte more, as long as the reader's buffer.
const std::string kFullBuffer(4095, 'x');

const SparseCase kSparseCases[] = {
    {"all hole", 32 * kGiB, {}, kWhole, {{"", false, false}}},
    {"a hole first", 32 * kGiB, {{32 * kGiB - 3, "ab\r"}}, kWhole, {{"ab", false, false}}},
    // A hole is NULs: one parts a stored LF from a CR, which then ends the
    // line, and a CR from an LF, which then begins the next; the data
    // before it fills the reader's buffer, so that no NUL is read with it.
    {"a hole parts a stored lf from a cr",
     16 * kGiB + 4,
     {{0, kFullBuffer + "\n"}, {16 * kGiB, "\rb\r\n"}},
     kWhole,
     {{kFullBuffer + "\n", false, true}, {"b", false, false}}},
    {"a hole parts a cr from its lf",
     16 * kGiB + 2,
     {{0, kFullBuffer + "\r"}, {16 * kGiB, "\nb"}},
     kWhole,
     {{kFullBuffer, false, false}, {"\nb", false, true}}},
    // Its NULs are no bytes of the line: the line is not cut by them.
    {"a hole in a line kept to its data",
     16 * kGiB + 3,
     {{0, "ab"}, {16 * kGiB, "\r\nc"}},
     2,
     {{"ab", false, false}, {"c", false, false}}},
    {"lines after a hole to the end",
     32 * kGiB,
     {{0, "ab\r\n"}, {8 * kGiB, "cd\r\n"}},
     kWhole,
     {{"ab", false, false}, {"cd", false, false}, {"", false, false}}},
};

class SparseTextFile : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseTextFile, ReadsAsItsZerosWouldWithoutReadingThem) {
  const SparseCase& c = GetParam();
  MemoryFileSystem files;
  files.addSparseFile("T.TXT", c.size, c.extents);
  // A few reads for each stretch of data and each hole, whatever their
  // size: a reader that read the zeros would meet this failure long
  // before the end.
  constexpr std::size_t kFewReads = 10;
  files.failOp(FileOp::readAt, FileFault::deviceError, kFewReads + 1);
  RunFile file = openText(files);
  expectLines(file, c.keep, c.lines);
  EXPECT_LE(std::count_if(files.calls().begin(), files.calls().end(),
                          [](const auto& call) { return call.op == FileOp::readAt; }),
            kFewReads);
}

INSTANTIATE_TEST_SUITE_P(Holes, SparseTextFile, ::testing::ValuesIn(kSparseCases),
                         [](const auto& info) { return testing::testNameOf(info.param.name); });

TEST(TextLineReader, ReadFailureRaisesTheMessageOfTheReadersPlace) {
  MemoryFileSystem files;
  files.addFile("T.TXT", "line\r\n");
  RunFile file = openText(files);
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
