// SPDX-License-Identifier: MIT
#include "protocols/protocol_menu.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/run_error.h"
#include "core/run_warnings.h"
#include "forwarding_file_system.h"
#include "memory_file_system.h"
#include "run_errors.h"

namespace kestam {
namespace {

using testing::caseName;
using testing::FileOp;
using testing::kindRaisedBy;
using testing::MemoryFileSystem;

// Runs menu texts through the code that turns them into protocol table rows, and checks the rows,
// errors, warnings and file calls that come out. Single lines go straight to menuLineToRow. Whole
// files are put in a MemoryFileSystem, and addMenu then locates the menu and appends its rows to a
// table that already holds the built-in ones. Each test or case builds its own file system and
// table, so none depends on another's order. Faults are set up before addMenu is called, and
// expectTidy reads the recorded calls after it.
const std::string kMenuDir = "HOST\\";
// Has to begin with kMenuDir exactly: the directory's release is recorded under kMenuDir and the
// other calls under this path, and expectTidy tells them apart by comparing whole strings.
const std::string kMenuPath = "HOST\\EXTPROT.MNU";

/// Cases print as their description.
template <typename Case>
requires requires(const Case& c) { c.what; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case types. The constraint limits it to types with a `what` member; Row has none and does not
// match.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

struct Row {
  int keyCode;
  // Expected names are written out at their full 12 characters: one blank, up to 11 characters of
  // name, then blanks as padding. "Zoom" is 1 + 4 + 7.
  std::string displayName;
};

// --- one line ---------------------------------------------------------------

struct LineCase {
  const char* what;
  std::string line;
  std::optional<Row> row;  // nothing: "Illegal function call"
};

class MenuLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MenuLine, GivesItsRowOrIsRefused) {
  const LineCase& c = GetParam();
  if (c.row) {
    // Called directly, without a file system or a table, so a failure here lies in the parse of
    // the line and not in the reading of the file.
    const MenuRow row = menuLineToRow(c.line, "MENU", 1, false);
    EXPECT_EQ(row.keyCode, c.row->keyCode);
    EXPECT_EQ(row.displayName, c.row->displayName);
  } else {
    EXPECT_EQ(kindRaisedBy([&] { menuLineToRow(c.line, "MENU", 1, false); }),
              RunErrorKind::illegalFunctionCall);
  }
}

// The first byte is the key, the second is dropped whatever it is, and the name runs from the
// third to the next comma. So "S,Name,x" gives key 83 and "Name", while "S,Name" has no comma left
// to end its name and is refused. Blanks inside the name count: in "z  my  pro ,x" the name is the
// 9 characters " my  pro ", which become 12 with the blank in front and two behind. The 0xE9 key
// must come out as 233, not as a negative number from a signed char.
INSTANTIATE_TEST_SUITE_P(
    Lines, MenuLine,
    ::testing::Values(
        LineCase{"four letters, text after the comma", "P Zoom,more, text",
                 Row{80, " Zoom       "}},
        LineCase{"empty name", "Q ,", Row{81, "            "}},
        LineCase{"eleven characters", "R Abcdefghijk,x", Row{82, " Abcdefghijk"}},
        LineCase{"twelve characters", "R Abcdefghijkl,x", std::nullopt},
        LineCase{"comma at position 2 ends nothing", "S,Name,x", Row{83, " Name       "}},
        LineCase{"the only comma at position 2", "S,Name", std::nullopt},
        LineCase{"blanks and small letters kept", "z  my  pro ,x", Row{122, "  my  pro   "}},
        LineCase{"key code as an unsigned byte",
                 "\xE9"
                 "-Caf\xE9,",
                 Row{233, " Caf\xE9       "}},
        LineCase{"no comma after position 2", "T Name", std::nullopt},
        LineCase{"empty line", "", std::nullopt}, LineCase{"one character", "P", std::nullopt},
        LineCase{"two characters", "P,", std::nullopt}),
    caseName<LineCase>);

// --- whole files ------------------------------------------------------------

/// Checks what a run of the phase left: every call on the menu alone (or
/// the close of its directory), no file or directory open, never two files
/// at once, and nothing written.
void expectTidy(const MemoryFileSystem& files) {
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.locatedCount(), 0u);
  // At most one, not exactly one, because a run that finds no menu or fails at the walk never has
  // a file open.
  EXPECT_LE(files.mostOpenAtOnce(), 1u);
  for (const auto& call : files.calls()) {
    // Only the release is excused for the directory; any other call on it fails the path check
    // below.
    if (call.op == FileOp::release && call.path == kMenuDir) continue;
    EXPECT_EQ(call.path, kMenuPath);
    EXPECT_NE(call.op, FileOp::write);
  }
}

// Keeps the order of the calls but drops their paths, so tests that compare whole sequences leave
// the paths to expectTidy.
std::vector<FileOp> opsOf(const MemoryFileSystem& files) {
  std::vector<FileOp> ops;
  for (const auto& call : files.calls()) ops.push_back(call.op);
  return ops;
}

/// The phase on the menu in kMenuDir, walked as the run walks it;
/// `warnings`, if given, gets what it warns of.
void addMenu(FileSystem& files, ProtocolTable& table, RunWarnings* warnings = nullptr) {
  // Stands in for the caller's collector when none is passed, so warnings in those tests are
  // gathered and dropped unchecked.
  RunWarnings unheard;
  addMenuProtocols(locateMenu(files, {"", kMenuDir, ""}), table,
                   warnings != nullptr ? *warnings : unheard);
}

ProtocolTable builtInTable() {
  ProtocolTable table;
  addBuiltInProtocols(table);
  return table;
}

/// The rows after the seven built-in ones.
std::vector<Row> menuRowsOf(const ProtocolTable& table) {
  std::vector<Row> rows;
  // Rows are counted from 1 here, so row 8 is rows()[7]. With only the seven built-in rows the
  // loop does not run and the result is empty.
  for (std::size_t k = 8; k <= table.size(); ++k) {
    rows.push_back(Row{table.rows()[k - 1].keyCode, table.rows()[k - 1].displayName});
  }
  return rows;
}

struct FileCase {
  const char* what;
  std::string bytes;
  std::vector<Row> rows;       // the rows appended, when it is accepted
  // When set, `rows` is not compared, so a refused case leaves it empty.
  bool refused = false;        // "Illegal function call"
  bool bareLineFeeds = false;  // warned of, whether accepted or not
};

// Built from kMenuPath when the program starts. Objects in one source file are initialised in the
// order they are defined, so this must stay below kMenuPath.
const std::string kBareLineFeedWarning =
    kMenuPath +
    ": its lines end in bare line feeds, so it reads as one line; the host's files "
    "end them with CR LF";

class MenuFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(MenuFile, GivesItsRowsAndIsKept) {
  const FileCase& c = GetParam();
  MemoryFileSystem files;
  files.addFile(kMenuPath, c.bytes);
  ProtocolTable table = builtInTable();

  RunWarnings warnings;
  // The error is caught here rather than let through, so that the warnings, the file's contents
  // and its open state are checked after a refusal too.
  const auto raised = kindRaisedBy([&] { addMenu(files, table, &warnings); });

  if (c.refused) {
    EXPECT_EQ(raised, RunErrorKind::illegalFunctionCall);
  } else {
    ASSERT_EQ(raised, std::nullopt);
    const std::vector<Row> rows = menuRowsOf(table);
    // Asserted before the loop, which indexes both vectors by the same i and would read past the
    // end of the shorter one.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].keyCode, c.rows[i].keyCode) << "row " << 8 + i;
      EXPECT_EQ(rows[i].displayName, c.rows[i].displayName) << "row " << 8 + i;
    }
  }
  EXPECT_EQ(warnings.details(), c.bareLineFeeds ? std::vector<std::string>{kBareLineFeedWarning}
                                                : std::vector<std::string>{});
  // The menu must be byte for byte what was put in, for refused files as well as accepted ones.
  EXPECT_EQ(files.contents(kMenuPath), c.bytes);
  expectTidy(files);
}

// With bare line feeds the whole text is one line. "A Alpha,1\nb Beta,2\n" passes because the
// first comma ends the name and the rest is ignored; "A Alpha\nb Beta,2\n" fails because its name
// is then "Alpha\nb Beta", 12 characters. The table has room for 7 + 3 rows, which is why a
// malformed fourth line raises nothing. The NUL case passes its length, 13, since a plain literal
// would end at its first byte. The byte 26 case is split into two literals because the "b" of
// "broken" would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Files, MenuFile,
    ::testing::Values(
        FileCase{"last line without a line end",
                 "A Alpha,1\r\nb Beta,2",
                 {{65, " Alpha      "}, {98, " Beta       "}}},
        FileCase{"lone carriage returns",
                 "A Alpha,1\rb Beta,2\r",
                 {{65, " Alpha      "}, {98, " Beta       "}}},
        FileCase{"ends with an empty line", "A Alpha,1\r\nb Beta,2\r\n\r\n", {}, true},
        FileCase{"bare line feeds read as one line that passes",
                 "A Alpha,1\nb Beta,2\n",
                 {{65, " Alpha      "}},
                 false,
                 true},
        FileCase{
            "bare line feeds read as one line that fails", "A Alpha\nb Beta,2\n", {}, true, true},
        FileCase{"a line feed after the first line warns of nothing",
                 "A Alpha,1\r\nb Be\nta,2\r\n",
                 {{65, " Alpha      "}, {98, " Be\nta      "}}},
        // Only as much as the parse needs is kept: a line of 1 MiB takes no
        // more memory than a short one.
        FileCase{"a long line",
                 "A Alpha," + std::string(1 << 20, 'x') + "\r\nb Beta,2\r\n",
                 {{65, " Alpha      "}, {98, " Beta       "}}},
        FileCase{"a long line with a line feed far into it",
                 "A Alpha," + std::string(1 << 20, 'x') + "\nb Beta,2\n",
                 {{65, " Alpha      "}},
                 false,
                 true},
        FileCase{"NUL bytes dropped, also before the key",
                 std::string("\0A Al\0pha,1\r\n", 13),
                 {{65, " Alpha      "}}},
        FileCase{"just byte 26", "\x1A", {}},
        FileCase{"byte 26 ends the data",
                 "A Alpha,1\r\n\x1A"
                 "broken line",
                 {{65, " Alpha      "}}},
        FileCase{"three lines fill the table",
                 "A a,\r\nB b,\r\nC c,\r\n",
                 {{65, " a          "}, {66, " b          "}, {67, " c          "}}},
        FileCase{"a fourth line is never read, malformed or not",
                 "A a,\r\nB b,\r\nC c,\r\nmalformed\r\nD d,\r\n",
                 {{65, " a          "}, {66, " b          "}, {67, " c          "}}}),
    caseName<FileCase>);

// A plain TEST that shares the suite's name but takes no FileCase, so it runs once.
TEST(MenuFile, BuiltInRowsStayAndMenuRowsFollow) {
  MemoryFileSystem files;
  files.addFile(kMenuPath, "X Xm-Ext,\r\n");
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  // A second table that never saw a menu serves as the reference, so this test need not repeat the
  // built-in keys and names.
  const ProtocolTable builtIn = builtInTable();
  ASSERT_EQ(table.size(), 8u);
  for (std::size_t k = 1; k <= 7; ++k) {
    EXPECT_EQ(table.rows()[k - 1].keyCode, builtIn.rows()[k - 1].keyCode);
    EXPECT_EQ(table.rows()[k - 1].displayName, builtIn.rows()[k - 1].displayName);
  }
  // Same key as built-in row 3, still a row of its own.
  EXPECT_EQ(table.rows()[7].keyCode, 88);
  EXPECT_EQ(table.rows()[7].userCount, 0.0f);
}

// --- missing, empty and read-only menus -------------------------------------

TEST(MenuFile, ARefusedLineIsToldByNumberAndWhatIsWrong) {
  // The wording depends on how much of the line is known. "T Twelve-chars," and "T Thirteen-char"
  // are both 15 bytes and get a definite reason: the comma is seen, or seen to be absent. The 20
  // and 27 byte lines get the open wording, though one of them does hold a comma. The second and
  // third numbers also show that good lines before the bad one are counted, from 1.
  const std::pair<std::string, std::string> cases[] = {
      {"E Ext,\r\nQ Quill\r\n", kMenuPath + " line 2: no comma after the name"},
      {"E\r\n", kMenuPath + " line 1: shorter than a key and a name"},
      {"E Ext,\r\nF Fern,\r\nT Twelve-chars,\r\n",
       kMenuPath + " line 3: a name longer than 11 characters"},
      // Of a line longer than the parse needs, what was dropped is not
      // known: it may hold the comma or not.
      {"E Ext,\r\nT Twelve-chars-and-no-comma\r\n",
       kMenuPath + " line 2: a name longer than 11 characters, or no comma after it"},
      {"T Twelve-chars-then,\r\n",
       kMenuPath + " line 1: a name longer than 11 characters, or no comma after it"},
      {"T Thirteen-char\r\n", kMenuPath + " line 1: no comma after the name"},
  };
  for (const auto& [menu, detail] : cases) {
    SCOPED_TRACE(detail);
    MemoryFileSystem files;
    files.addFile(kMenuPath, menu);
    ProtocolTable table = builtInTable();
    // Caught by hand because both texts of the error are compared: the message is the same for all
    // cases, and only the detail tells them apart.
    try {
      addMenu(files, table);
      ADD_FAILURE() << "the line was taken";
    } catch (const RunError& error) {
      EXPECT_EQ(error.message(), "Illegal function call");
      EXPECT_EQ(error.detail(), detail);
    }
  }
}

// The directory exists, so the walk succeeds and it is the open that finds nothing. That counts as
// a host without menu rows, whereas a missing directory is an error. The expected calls stop after
// the open: no size, read or delete, just the release of the directory.
TEST(MenuProbe, MissingMenuAddsNoRowAndCreatesNothing) {
  MemoryFileSystem files;
  files.addDirectory(kMenuDir);
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  EXPECT_EQ(table.size(), 7u);
  EXPECT_FALSE(files.exists(kMenuPath));
  EXPECT_EQ(opsOf(files), (std::vector<FileOp>{FileOp::locate, FileOp::open, FileOp::release}));
  expectTidy(files);
}

TEST(MenuProbe, EmptyMenuIsDeletedWhileTheProbeHoldsIt) {
  MemoryFileSystem files;
  files.addFile(kMenuPath, "");
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  EXPECT_EQ(table.size(), 7u);
  EXPECT_FALSE(files.exists(kMenuPath));
  // The order matters. The read comes before the delete because a size of 0 alone does not prove
  // the file empty, writability is asked before the file is removed, and the close comes after the
  // removal, so the file is still held while it is deleted.
  EXPECT_EQ(opsOf(files), (std::vector<FileOp>{FileOp::locate, FileOp::open, FileOp::size,
                                               FileOp::readAt, FileOp::writability, FileOp::remove,
                                               FileOp::close, FileOp::release}));
  expectTidy(files);
}

TEST(MenuProbe, EmptyMenuAlreadyGoneWhenItIsDeletedIsAsDeleted) {
  // Another run on the host deleted it between this run's probe and its
  // delete; a missing directory still stops the run.
  for (const FileFault fault : {FileFault::notFound, FileFault::pathNotFound}) {
    SCOPED_TRACE(testing::faultName(fault));
    MemoryFileSystem files;
    files.addFile(kMenuPath, "");
    // Only the delete is made to fail; the file was there for the probe, so the run gets as far as
    // trying to remove it.
    files.failOp(FileOp::remove, fault);
    ProtocolTable table = builtInTable();
    const auto error = testing::raisedBy([&] { addMenu(files, table); });
    if (fault == FileFault::notFound) {
      // The streamed message is evaluated only if the assertion fails, that is when there is an
      // error to dereference.
      EXPECT_FALSE(error) << error->message();
      EXPECT_EQ(table.size(), 7u);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), "Path not found");
      EXPECT_EQ(error->place(), Place::menuDelete);
    }
    expectTidy(files);
  }
}

TEST(MenuProbe, MenuIsReadThroughTheProbeAndOpenedOnce) {
  MemoryFileSystem files;
  files.addFile(kMenuPath, "E Ext,\r\n");
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  ASSERT_EQ(table.size(), 8u);
  // Two opens would mean that the probe and the line reader each opened the menu, which would let
  // the file change between them.
  const std::vector<FileOp> ops = opsOf(files);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), FileOp::open), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), FileOp::locate), 1);
  expectTidy(files);
}

/// Says every file is 0 bytes long, as the kernel's own files (procfs,
/// sysfs) do whatever they hold.
class SizeSaysZero final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::int64_t size(ReadFile& file) override {
    // The call is still passed on, so the wrapped file system records it and can raise its faults;
    // just the answer is thrown away.
    ForwardingFileSystem::size(file);
    return 0;
  }
};

// The reported size is 0 but the first read brings text, so the menu must be treated as one with
// lines. A probe that trusted the size would delete it.
TEST(MenuProbe, MenuOfNoSizeThatHasTextIsReadAndKept) {
  MemoryFileSystem memory;
  memory.addFile(kMenuPath, "E Ext,\r\n");
  SizeSaysZero files(memory);
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table.rows()[7].displayName, " Ext        ");
  EXPECT_EQ(memory.contents(kMenuPath), "E Ext,\r\n");
  // Checks are made on `memory`, the wrapped file system, since that is where the calls are
  // recorded and the contents held.
  for (const auto& call : memory.calls()) EXPECT_NE(call.op, FileOp::remove);
  expectTidy(memory);
}

// A menu with lines is not deleted, so being read-only must not stop the run.
TEST(MenuProbe, ReadOnlyMenuIsReadNormally) {
  MemoryFileSystem files;
  files.addFile(kMenuPath, "E Ext,\r\n", /*readOnly=*/true);
  ProtocolTable table = builtInTable();
  addMenu(files, table);
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table.rows()[7].displayName, " Ext        ");
  expectTidy(files);
}

// An empty menu has to be deleted, and a read-only one cannot be, so here the same attribute ends
// the run with an error instead.
TEST(MenuProbe, ReadOnlyEmptyMenuIsRefusedAndKept) {
  MemoryFileSystem files;
  files.addFile(kMenuPath, "", /*readOnly=*/true);
  ProtocolTable table = builtInTable();
  EXPECT_EQ(kindRaisedBy([&] { addMenu(files, table); }), RunErrorKind::pathFileAccessError);
  EXPECT_TRUE(files.exists(kMenuPath));
  EXPECT_EQ(table.size(), 7u);
  expectTidy(files);
}

// --- the failure table ------------------------------------------------------

enum class Menu { missing, empty, readOnly, lines };

struct FaultCase {
  const char* what;
  Menu menu;
  FileOp op;
  std::size_t nth;  // which call of that kind fails
  FileFault fault;
  RunErrorKind expected;
};

class MenuFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MenuFault, StopsWithItsMessage) {
  const FaultCase& c = GetParam();
  MemoryFileSystem files;
  // Added for every case, also "directory missing", where the failure comes from the injected
  // fault and not from the state of the host.
  files.addDirectory(kMenuDir);
  const std::string lines = "E Ext,\r\nF Fxt,\r\n";
  switch (c.menu) {
    case Menu::missing:
      break;
    case Menu::empty:
      files.addFile(kMenuPath, "");
      break;
    case Menu::readOnly:
      files.addFile(kMenuPath, lines, true);
      break;
    case Menu::lines:
      files.addFile(kMenuPath, lines);
      break;
  }
  // Set after the files are in place and before the run, so the fault meets the menu phase's own
  // calls.
  files.failOp(c.op, c.fault, c.nth);
  ProtocolTable table = builtInTable();

  EXPECT_EQ(kindRaisedBy([&] { addMenu(files, table); }), c.expected);
  if (c.menu != Menu::missing) {
    // Asserted so that the contents are not asked of a file that is gone. The empty menu must
    // survive as well, since its delete is the operation that fails.
    ASSERT_TRUE(files.exists(kMenuPath));
    EXPECT_EQ(files.contents(kMenuPath),
              c.menu == Menu::lines || c.menu == Menu::readOnly ? lines : "");
  }
  expectTidy(files);
}

using K = RunErrorKind;
using F = FileFault;
// The same fault can give different errors at different operations, so a row cannot be derived
// from its neighbour. No handle is a path/file access error at the walk and the open, but "file
// not found" when a line is read. A sharing conflict is "permission denied" at both open and read,
// and access denied is a path/file access error at the walk, the open, the delete and the read.
INSTANTIATE_TEST_SUITE_P(
    Faults, MenuFault,
    ::testing::Values(FaultCase{"directory missing", Menu::missing, FileOp::locate, 1,
                                F::pathNotFound, K::pathNotFound},
                      FaultCase{"bad name", Menu::lines, FileOp::locate, 1, F::badName,
                                K::badFileName},
                      FaultCase{"walk refused", Menu::lines, FileOp::locate, 1, F::accessDenied,
                                K::pathFileAccessError},
                      FaultCase{"walk finds no handle", Menu::lines, FileOp::locate, 1, F::noHandle,
                                K::pathFileAccessError},
                      FaultCase{"probe meets a sharing conflict", Menu::lines, FileOp::open, 1,
                                F::sharingViolation, K::permissionDenied},
                      FaultCase{"probe refused", Menu::readOnly, FileOp::open, 1, F::accessDenied,
                                K::pathFileAccessError},
                      FaultCase{"probe finds no handle", Menu::lines, FileOp::open, 1, F::noHandle,
                                K::pathFileAccessError},
                      FaultCase{"probe finds no directory entry", Menu::lines, FileOp::open, 1,
                                F::noDirectoryEntry, K::tooManyFiles},
                      FaultCase{"size fails on the device", Menu::lines, FileOp::size, 1,
                                F::deviceError, K::deviceIoError},
                      FaultCase{"delete refused", Menu::empty, FileOp::remove, 1, F::accessDenied,
                                K::pathFileAccessError},
                      FaultCase{"reading a line refused", Menu::lines, FileOp::readAt, 1,
                                F::accessDenied, K::pathFileAccessError},
                      FaultCase{"reading a line finds no handle", Menu::readOnly, FileOp::readAt, 1,
                                F::noHandle, K::fileNotFound},
                      FaultCase{"reading a line meets a sharing conflict", Menu::lines,
                                FileOp::readAt, 1, F::sharingViolation, K::permissionDenied}),
    caseName<FaultCase>);

// Here the directory is really absent and nothing is injected, so this shows that the walk itself
// reports the error and that neither directory nor menu is made to get round it.
TEST(MenuFault, MissingDirectoryCreatesNothing) {
  MemoryFileSystem files;  // no HOST directory
  ProtocolTable table = builtInTable();
  EXPECT_EQ(kindRaisedBy([&] { addMenu(files, table); }), RunErrorKind::pathNotFound);
  EXPECT_FALSE(files.exists(kMenuPath));
  expectTidy(files);
}

}  // namespace
}  // namespace kestam
