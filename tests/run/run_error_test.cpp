/*
 * Checks that an error raised during a run carries the right number, message and place, and that
 * RunFile turns file system faults into such errors. The place tests build the expected text from
 * __LINE__, so the statement under test must stay directly below the line that reads it. One test
 * scans the program's sources on disk, picks out the files that raise, and requires a file number
 * of its own for each. The RunFile tests use an in-memory file system that injects faults and logs
 * calls, so they can also count what reached it.
 */
#include "run/run_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "memory_file_system.h"
#include "report_text.h"
#include "run/run_file.h"
#include "run_errors.h"

namespace kestam {
namespace {

using testing::FileOp;
using testing::MemoryFileSystem;
using testing::raisedBy;

// Pads to four uppercase digits, as each half of a location is written: 255 gives "00FF". The
// buffer has room for seven digits and the terminator, and snprintf cuts anything longer instead
// of overrunning it.
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Casting a kind to int must give its error number, and the numbers have gaps, so the enumerators
// need explicit values. A kind added to the enumeration is checked only once it has a row here.
TEST(RunErrorCatalogue, EveryKindHasItsNumberAndMessage) {
  const struct {
    RunErrorKind kind;
    int number;
    const char* message;
  } rows[] = {
      {RunErrorKind::illegalFunctionCall, 5, "Illegal function call"},
      {RunErrorKind::overflow, 6, "Overflow"},
      {RunErrorKind::divisionByZero, 11, "Division by zero"},
      {RunErrorKind::deviceTimeout, 24, "Device timeout"},
      {RunErrorKind::deviceFault, 25, "Device fault"},
      {RunErrorKind::outOfPaper, 27, "Out of paper"},
      {RunErrorKind::fileNotFound, 53, "File not found"},
      {RunErrorKind::deviceIoError, 57, "Device I/O error"},
      {RunErrorKind::diskFull, 61, "Disk full"},
      {RunErrorKind::inputPastEndOfFile, 62, "Input past end of file"},
      {RunErrorKind::badFileName, 64, "Bad file name"},
      {RunErrorKind::tooManyFiles, 67, "Too many files"},
      {RunErrorKind::deviceUnavailable, 68, "Device unavailable"},
      {RunErrorKind::permissionDenied, 70, "Permission denied"},
      {RunErrorKind::diskNotReady, 71, "Disk not ready"},
      {RunErrorKind::diskMediaError, 72, "Disk-media error"},
      {RunErrorKind::pathFileAccessError, 75, "Path/File access error"},
      {RunErrorKind::pathNotFound, 76, "Path not found"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.kind), row.number) << row.message;
    EXPECT_EQ(runErrorMessage(row.kind), row.message);
    EXPECT_EQ(RunError(row.kind, "").message(), row.message);
  }
}

TEST(RunErrorLocation, IsFileNumberAndLineInUppercaseHex) {
  // The value is the line of `first`, so nothing may come between the two statements, and `second`
  // must follow directly because it is expected one line further on. Both errors have the same
  // kind and detail, which leaves the place of construction as the only difference.
  const unsigned firstLine = __LINE__ + 1;
  const RunError first(RunErrorKind::overflow, "");
  const RunError second(RunErrorKind::overflow, "");
  // This test file is not a raising file of the program, so its number is 0.
  EXPECT_EQ(first.location(), "0000:" + hex4(firstLine));
  EXPECT_EQ(second.location(), "0000:" + hex4(firstLine + 1));
  EXPECT_TRUE(testing::isLocation(first.location()));
}

// Whether `line` holds `name` as a whole word followed, after blanks, by
// one of `next` (by anything when `next` is empty).
bool usesWord(std::string_view line, std::string_view name, std::string_view next) {
  // The cast keeps bytes above 127 from reaching isalnum as negative values, which would be
  // undefined behaviour.
  const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // The search resumes one character after a rejected hit, so an earlier longer word does not hide
  // a whole word later in the line.
  for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    auto end = at + name.size();
    // Rejects hits inside longer names: in "RunErrorKind::overflow" the hit on "RunError" is
    // followed by 'K', a word character, so the loop goes on to the next hit.
    if ((at > 0 && wordChar(line[at - 1])) || (end < line.size() && wordChar(line[end]))) continue;
    if (next.empty()) return true;
    while (end < line.size() && line[end] == ' ') ++end;
    // A single character of `next` is enough: with "({" both "RunError(" and "RunError {" count.
    if (end < line.size() && next.find(line[end]) != std::string_view::npos) return true;
  }
  return false;
}

// A source file raises when a RunError is located in it: it constructs one,
// or calls an operation that takes the caller's place (RunFile, the line
// reader, the file helpers of run_file.h). A header raises only by code of
// its own that constructs one or calls raiseFileFault.
bool raises(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  const bool header = file.extension() == ".h";
  while (std::getline(in, line)) {
    const auto comment = line.find("//");
    // Cutting the line at the first // keeps a comment that merely mentions RunError from marking
    // the file as one that raises.
    if (comment != std::string::npos) line.erase(comment);
    if (line.find("#include") != std::string::npos) continue;
    if (usesWord(line, "RunError", "({") || usesWord(line, "raiseFileFault", "(")) return true;
    if (!header && (usesWord(line, "RunFile", "") || usesWord(line, "TextLineReader", "") ||
                    usesWord(line, "createEmptyFile", "(") || usesWord(line, "deleteFile", "("))) {
      return true;
    }
  }
  return false;
}

TEST(RunErrorLocation, EveryRaisingSourceFileHasItsOwnNumber) {
  const std::filesystem::path root = KESTAM_SOURCE_DIR;
  // Where the raising operations are declared, not used.
  const std::set<std::string> declaring = {"run/run_error.h", "run/run_file.h",
                                           "run/text_line_reader.h"};
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // generic_string gives forward slashes on every platform, so the result can be compared with
    // the names in `declaring`.
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (declaring.count(relative) == 0 && raises(entry.path())) found.insert(relative);
  }
  // Without this check a scan that found nothing would skip the loop below and the test would pass
  // without testing a number.
  ASSERT_FALSE(found.empty());

  // Each raiser has a number of its own, or its places would not read apart
  // from another file's.
  std::set<std::uint16_t> numbers;
  for (const std::string& name : found) {
    const std::uint16_t number = sourceFileNumber((root / name).string());
    EXPECT_NE(number, 0) << name << " raises but has no number";
    // insert reports false in `second` when the number is already in the set, which is how two
    // files with the same number are caught.
    EXPECT_TRUE(numbers.insert(number).second) << name << " shares its number";
  }
  // Zero stands for a file without a number. The second path ends in the characters
  // "run/run_file.cpp", but its directory is "rerun", so a plain comparison of endings would
  // wrongly match it.
  EXPECT_EQ(sourceFileNumber((root / "run/run_main.cpp").string()), 0);
  EXPECT_EQ(sourceFileNumber("/x/rerun/run_file.cpp"), 0);
}

// Gives each of the six faults a different kind, unrelated to its usual meaning, so that the kind
// of a raised error shows which entry was used and that the caller's table was consulted.
constexpr FaultMessages kDistinct = {
    .notFound = RunErrorKind::illegalFunctionCall,
    .pathNotFound = RunErrorKind::overflow,
    .badName = RunErrorKind::divisionByZero,
    .accessDenied = RunErrorKind::outOfPaper,
    .noDirectoryEntry = RunErrorKind::badFileName,
    .noHandle = RunErrorKind::tooManyFiles,
};

TEST(RunFile, FailuresNameThePathAndTheReasonAndAreLocatedAtTheCallSite) {
  MemoryFileSystem files;
  files.addFile("F", "bytes");
  // The open must stay on the next line: the expected place is that of the call inside the lambda,
  // not one within RunFile.
  const unsigned openLine = __LINE__ + 1;
  auto error = raisedBy([&] { RunFile::open(files, "NONE", OpenMode::readOnly, kDistinct); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::illegalFunctionCall);
  EXPECT_EQ(error->location(), "0000:" + hex4(openLine));
  EXPECT_EQ(error->detail(), "NONE: No such file or directory");

  RunFile file = RunFile::open(files, "F", OpenMode::readOnly, kDistinct);
  // Set after the open has succeeded, so the fault strikes a later operation. That it still comes
  // out as outOfPaper, the accessDenied entry of kDistinct, shows that the table passed to open
  // also governs later calls.
  files.failOp(FileOp::size, FileFault::accessDenied);
  const unsigned sizeLine = __LINE__ + 1;
  error = raisedBy([&] { file.size(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::outOfPaper);
  EXPECT_EQ(error->location(), "0000:" + hex4(sizeLine));
  EXPECT_EQ(error->detail(), "F: injected fault 3");
}

// Counts the logged calls of one operation, whatever their path and whether or not they failed.
std::size_t callsOf(const MemoryFileSystem& files, FileOp op) {
  return static_cast<std::size_t>(std::count_if(files.calls().begin(), files.calls().end(),
                                                [op](const auto& call) { return call.op == op; }));
}

TEST(RunFile, CloseReportsAFailureAndTheFileIsClosedAnyway) {
  MemoryFileSystem files;
  files.addFile("F", "");
  RunFile file = RunFile::open(files, "F", OpenMode::readOnly, kDistinct);
  // A write fault gives "Device fault", a kind that none of the entries in kDistinct uses.
  files.failOp(FileOp::close, FileFault::writeFault);
  const auto error = raisedBy([&] { file.close(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Device fault");
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(files.openCount(), 0u);
  file.close();  // already closed: no second close reaches the file system
  EXPECT_EQ(callsOf(files, FileOp::close), 1u);
}

TEST(RunFile, DestructorDiscardsAnOpenFileOnce) {
  MemoryFileSystem files;
  files.addFile("F", "");
  {
    RunFile file = RunFile::open(files, "F", OpenMode::readOnly, kDistinct);
    // The move hands over the one open handle. If the moved-from object still held it, leaving the
    // scope would discard the file twice and the count of discards below would be 2.
    RunFile moved(std::move(file));
    EXPECT_EQ(files.openCount(), 1u);
  }
  // These checks must come after the closing brace, since the destructors run there. An object
  // destroyed while open calls discard, not close.
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(callsOf(files, FileOp::open), 1u);
  EXPECT_EQ(callsOf(files, FileOp::discard), 1u);
  EXPECT_EQ(callsOf(files, FileOp::close), 0u);
  // A file being replaced keeps the old bytes when it is discarded.
  {
    RunFile file = RunFile::open(files, "F", OpenMode::replace, kDistinct);
    const std::string text = "new";
    file.write(std::as_bytes(std::span(text.data(), text.size())));
  }
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.contents("F"), "");
}

}  // namespace
}  // namespace kestam
