// SPDX-License-Identifier: MIT
// Fails every file operation of a full run in turn, with every fault the
// file layer can report there (writes also after storing part of their
// bytes), on hosts with a menu of lines, an empty menu and none, and
// checks what each failed run leaves: the report, the exit status, the
// host's files, the bulletin, open files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/file_failures.h"
#include "core/run_error.h"
#include "fake_console.h"
#include "forwarding_file_system.h"
#include "memory_file_system.h"
#include "report_text.h"
#include "run/run_program.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::FakeConsole;
using testing::FileOp;
using testing::MemoryFileSystem;

const std::string kSettingsPath = "KESTAM.CFG";
const std::string kMenuPath = "MENU\\EXTPROT.MNU";
const std::string kUsersPath = "USERS\\USERS.DAT";
const std::string kBulletinPath = "BBS\\PROTOCOL.BBS";

const std::string kSettings = "Fault sweep host\r\nUSERS\\\r\nMENU\\\r\nBBS\\PROTOCOL\r\n";
const std::string kEarlierBulletin = "an earlier run's bulletin\r\n";

std::string users() {
  const std::vector<std::int16_t> values = {0,  65, 88, 75, 89, 71, 90,  90,
                                            90, 81, 70, 84, 90, 0,  346, -1};
  return tools::userRecords(values);
}

/// The three ways a host's menu can stand, each with calls of its own: a
/// menu of lines is probed and read; an empty one is probed and deleted; a
/// missing one is looked for only.
struct Host {
  const char* what;
  std::optional<std::string> menu;
  std::size_t rows;
};

void PrintTo(const Host& host, std::ostream* out) { *out << host.what; }

const Host kHosts[] = {
    {"three menu lines", "Q,Quillmodem,QUILL.EXE\r\nF,Fernlink,FERN.EXE\r\nT,Tarnwave,TARN.EXE\r\n",
     10},
    {"an empty menu", "", 7},
    {"no menu", std::nullopt, 7},
};

/// A host with a settings file, the menu as given, a user file and the
/// bulletin of an earlier run, each in a directory of its own.
void setUpHost(MemoryFileSystem& files, const Host& host) {
  files.addFile(kSettingsPath, kSettings);
  files.addDirectory("MENU");
  if (host.menu) files.addFile(kMenuPath, *host.menu);
  files.addFile(kUsersPath, users());
  files.addFile(kBulletinPath, kEarlierBulletin);
}

/// Notes the size of each write it passes on, so that the bytes a failed
/// write leaves can be told from the clean run.
class WriteSizes final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  void write(PendingReplacement& file, std::span<const std::byte> bytes) override {
    ForwardingFileSystem::write(file, bytes);
    sizes.push_back(bytes.size());
  }

  std::vector<std::size_t> sizes;
};

/// Where in the run a file operation stands.
enum class Stage {
  settingsLocate,
  settingsOpen,
  settingsDirectoryClose,
  settingsRead,
  // The settings file is closed before any other path is walked.
  settingsClose,
  // The three paths are walked before any of their files is touched.
  menuLocate,
  usersLocate,
  bulletinLocate,
  probeOpen,
  probeSize,
  probeRead,
  probeWritability,
  menuRemove,
  menuRead,
  menuClose,
  menuDirectoryClose,
  usersOpen,
  usersSize,
  usersRead,
  usersClose,
  usersDirectoryClose,
  bulletinReplace,
  bulletinWrite,
  bulletinCommit,
  bulletinDirectoryClose,
};

const std::string kSettingsDirectory = "", kMenuDirectory = "MENU\\", kUsersDirectory = "USERS\\",
                  kBulletinDirectory = "BBS\\";

bool isDirectory(const std::string& path) { return path.empty() || path.back() == '\\'; }

/// The stage of each call of a clean run. The menu is opened once, by the
/// probe, which reads its lines too; a read of an empty menu is the probe's.
std::vector<Stage> stagesOf(const std::vector<MemoryFileSystem::Call>& calls, const Host& host) {
  std::vector<Stage> stages;
  for (const auto& call : calls) {
    const FileOp op = call.op;
    if (call.path == kSettingsPath) {
      stages.push_back(op == FileOp::locate  ? Stage::settingsLocate
                       : op == FileOp::open  ? Stage::settingsOpen
                       : op == FileOp::close ? Stage::settingsClose
                                             : Stage::settingsRead);
    } else if (call.path == kMenuPath) {
      switch (op) {
        case FileOp::locate:
          stages.push_back(Stage::menuLocate);
          break;
        case FileOp::open:
          stages.push_back(Stage::probeOpen);
          break;
        case FileOp::size:
          stages.push_back(Stage::probeSize);
          break;
        case FileOp::readAt:
          stages.push_back(host.menu && host.menu->empty() ? Stage::probeRead : Stage::menuRead);
          break;
        case FileOp::nextData:  // only the lines' reader looks for holes
          stages.push_back(Stage::menuRead);
          break;
        case FileOp::writability:
          stages.push_back(Stage::probeWritability);
          break;
        case FileOp::remove:
          stages.push_back(Stage::menuRemove);
          break;
        case FileOp::close:
          stages.push_back(Stage::menuClose);
          break;
        default:
          throw std::logic_error("unexpected menu call");
      }
    } else if (call.path == kUsersPath) {
      stages.push_back(op == FileOp::locate  ? Stage::usersLocate
                       : op == FileOp::open  ? Stage::usersOpen
                       : op == FileOp::close ? Stage::usersClose
                       : op == FileOp::size  ? Stage::usersSize
                                             : Stage::usersRead);
    } else if (call.path == kBulletinPath) {
      stages.push_back(op == FileOp::locate    ? Stage::bulletinLocate
                       : op == FileOp::replace ? Stage::bulletinReplace
                       : op == FileOp::commit  ? Stage::bulletinCommit
                                               : Stage::bulletinWrite);
    } else if (op == FileOp::release && call.path == kSettingsDirectory) {
      stages.push_back(Stage::settingsDirectoryClose);
    } else if (op == FileOp::release && call.path == kMenuDirectory) {
      stages.push_back(Stage::menuDirectoryClose);
    } else if (op == FileOp::release && call.path == kUsersDirectory) {
      stages.push_back(Stage::usersDirectoryClose);
    } else if (op == FileOp::release && call.path == kBulletinDirectory) {
      stages.push_back(Stage::bulletinDirectoryClose);
    } else {
      throw std::logic_error("call on an unexpected file " + call.path);
    }
  }
  return stages;
}

/// What a fault at one stage must lead to.
struct Expected {
  std::optional<RunErrorKind> message;  ///< none: the run gets past it and succeeds
  /// The run succeeds as on a host without a menu.
  bool asWithoutMenu = false;
};

/// The place of the run that a stage's calls serve.
Place placeOf(Stage stage, const Host& host) {
  switch (stage) {
    case Stage::settingsLocate:
      return Place::settingsWalk;
    case Stage::settingsOpen:
      return Place::settingsOpen;
    case Stage::settingsRead:
    case Stage::settingsClose:
      return Place::settingsRead;
    case Stage::menuLocate:
      return Place::menuWalk;
    case Stage::probeOpen:
    case Stage::probeSize:
    case Stage::probeRead:
    case Stage::probeWritability:
      return Place::menuProbe;
    case Stage::menuRemove:
      return Place::menuDelete;
    case Stage::menuRead:
      return Place::menuRead;
    // An empty menu is closed once deleted; one with lines once read.
    case Stage::menuClose:
      return host.menu && host.menu->empty() ? Place::menuDelete : Place::menuRead;
    case Stage::usersLocate:
      return Place::usersWalk;
    case Stage::usersOpen:
      return Place::usersOpen;
    case Stage::usersSize:
    case Stage::usersRead:
    case Stage::usersClose:
      return Place::usersRead;
    case Stage::bulletinLocate:
      return Place::bulletinWalk;
    case Stage::bulletinReplace:
      return Place::bulletinReplace;
    case Stage::bulletinWrite:
    case Stage::bulletinCommit:
      return Place::bulletinWrite;
    default:
      break;
  }
  throw std::logic_error("a stage that uses no file");
}

/// What a fault at one stage must lead to: the failure table's cell for
/// the stage's place, but where the run takes the fault in its stride. A
/// walk's failure is raised by the phase that uses the path (a refusal at
/// once), at the walk's place.
Expected expectedFor(Stage stage, FileFault fault, const Host& host) {
  switch (stage) {
    // A directory held only to look names up in loses nothing when its
    // close fails.
    case Stage::settingsDirectoryClose:
    case Stage::menuDirectoryClose:
    case Stage::usersDirectoryClose:
    case Stage::bulletinDirectoryClose:
      return {};
    default:
      break;
  }
  // A menu that is not there is a host without menu rows.
  if (stage == Stage::probeOpen && fault == FileFault::notFound) return {std::nullopt, true};
  // A missing user file holds no record: 0 / 0.
  if (stage == Stage::usersOpen && fault == FileFault::notFound) return {RunErrorKind::overflow};
  // An empty menu that is gone when it is to be deleted (another run
  // deleted it) is as deleted.
  if (stage == Stage::menuRemove && fault == FileFault::notFound) return {std::nullopt, true};
  const FileOutcome outcome = fileFailureOutcome(fault, placeOf(stage, host));
  if (outcome.isAbsent()) throw std::logic_error("an absent cell the sweep does not expect");
  return {outcome.kind()};
}

/// Whether a run with this fault stops before the menu phase has deleted
/// an empty menu: a failure of the settings, of the menu phase up to its
/// delete, or a refusal met by any walk (all walks come first).
bool stopsBeforeMenuDelete(Stage stage, FileFault fault, const Expected& expected) {
  if (!expected.message) return expected.asWithoutMenu;
  switch (stage) {
    case Stage::settingsLocate:
    case Stage::settingsOpen:
    case Stage::settingsRead:
    case Stage::settingsClose:
    case Stage::menuLocate:
    case Stage::probeOpen:
    case Stage::probeSize:
    case Stage::probeRead:
    case Stage::probeWritability:
    case Stage::menuRemove:
      return true;
    case Stage::usersLocate:
    case Stage::bulletinLocate:
      return fault == FileFault::accessDenied;
    default:
      return false;
  }
}

/// Every fault the file layer reports at any operation; those that only an
/// operation by path can meet (every one of them looks a name up in its
/// directory and needs a descriptor); and the one that only creating a
/// file can.
const std::vector<FileFault> kAnyOperationFaults = {
    FileFault::accessDenied,  FileFault::sharingViolation, FileFault::writeProtected,
    FileFault::diskFull,      FileFault::unknownUnit,      FileFault::notReady,
    FileFault::unknownMedium, FileFault::deviceTimeout,    FileFault::deviceError};
const std::vector<FileFault> kPathFaults = {FileFault::notFound, FileFault::pathNotFound,
                                            FileFault::badName, FileFault::noHandle};

bool byPath(Stage stage) {
  switch (stage) {
    case Stage::settingsLocate:
    case Stage::settingsOpen:
    case Stage::menuLocate:
    case Stage::usersLocate:
    case Stage::bulletinLocate:
    case Stage::probeOpen:
    case Stage::menuRemove:
    case Stage::usersOpen:
    case Stage::bulletinReplace:
      return true;
    default:
      return false;
  }
}

bool creates(Stage stage) { return stage == Stage::bulletinReplace; }

/// One injected fault: at the k-th call, or at the n-th write with part of
/// its bytes stored.
struct Injection {
  std::size_t call;  ///< 1-based, in the clean run's plan
  FileFault fault;
  std::size_t storedBytes = 0;
};

class FaultSweep : public ::testing::TestWithParam<Host> {};

TEST_P(FaultSweep, EveryFaultAtEveryFileOperationFailsCleanly) {
  const Host& host = GetParam();
  // The clean run: its calls are the plan of the sweep.
  MemoryFileSystem clean;
  setUpHost(clean, host);
  WriteSizes cleanFiles(clean);
  FakeConsole cleanConsole;
  ASSERT_EQ(runProgram(cleanConsole, cleanFiles), 0) << cleanConsole.plainText;
  const std::string bulletin = clean.contents(kBulletinPath);
  ASSERT_EQ(bulletin.size(), 497u + 143u * host.rows);
  const std::vector<MemoryFileSystem::Call> plan = clean.calls();
  const std::vector<Stage> stages = stagesOf(plan, host);
  // The settings file is closed before any other path is walked.
  const auto settingsClosed = std::find(stages.begin(), stages.end(), Stage::settingsClose);
  ASSERT_NE(settingsClosed, stages.end());
  EXPECT_TRUE(std::all_of(settingsClosed + 1, stages.end(), [](Stage s) {
    return s != Stage::settingsLocate && s != Stage::settingsOpen && s != Stage::settingsRead;
  }));
  EXPECT_LT(settingsClosed - stages.begin(),
            std::find(stages.begin(), stages.end(), Stage::menuLocate) - stages.begin());
  ASSERT_EQ(std::count(stages.begin(), stages.end(), Stage::menuRemove),
            host.menu && host.menu->empty() ? 1 : 0);
  // What a run gives that finds no menu.
  MemoryFileSystem withoutMenu;
  setUpHost(withoutMenu, Host{"no menu", std::nullopt, 7});
  FakeConsole withoutMenuConsole;
  ASSERT_EQ(runProgram(withoutMenuConsole, withoutMenu), 0);
  const std::string bulletinWithoutMenu = withoutMenu.contents(kBulletinPath);

  std::vector<Injection> injections;
  std::vector<std::size_t> writeCalls;  // the call numbers of the bulletin's writes
  for (std::size_t k = 1; k <= plan.size(); ++k) {
    const Stage stage = stages[k - 1];
    std::vector<FileFault> faults = kAnyOperationFaults;
    if (byPath(stage)) faults.insert(faults.end(), kPathFaults.begin(), kPathFaults.end());
    if (creates(stage)) faults.push_back(FileFault::noDirectoryEntry);
    for (const FileFault fault : faults) injections.push_back({k, fault});
    if (stage == Stage::bulletinWrite) {
      // A disk that fills, or a device that fails, in the middle of a line.
      const std::size_t size = cleanFiles.sizes[writeCalls.size()];
      for (const std::size_t stored : {std::size_t{1}, size / 2, size - 1}) {
        injections.push_back({k, FileFault::diskFull, stored});
        injections.push_back({k, FileFault::deviceError, stored});
      }
      writeCalls.push_back(k);
    }
  }
  ASSERT_EQ(writeCalls.size(), 1u);

  const std::string userBytes = users();
  const int failuresBefore =
      ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  for (const Injection& injection : injections) {
    const std::size_t k = injection.call;
    const Stage stage = stages[k - 1];
    SCOPED_TRACE("call " + std::to_string(k) + " on " + plan[k - 1].path + ", fault " +
                 std::string(testing::faultName(injection.fault)) + ", " +
                 std::to_string(injection.storedBytes) + " bytes stored");
    const Expected expected = expectedFor(stage, injection.fault, host);
    MemoryFileSystem files;
    setUpHost(files, host);
    const auto writesBefore = static_cast<std::size_t>(
        std::count_if(writeCalls.begin(), writeCalls.end(), [k](std::size_t w) { return w < k; }));
    if (injection.storedBytes > 0) {
      files.failOp(FileOp::write, injection.fault, writesBefore + 1, injection.storedBytes);
    } else {
      files.failCall(k, injection.fault);
    }
    FakeConsole console;
    const int status = runProgram(console, files);

    const auto& calls = files.calls();
    ASSERT_GE(calls.size(), k);
    EXPECT_EQ(calls[k - 1].op, plan[k - 1].op);
    EXPECT_EQ(calls[k - 1].path, plan[k - 1].path);

    std::string bulletinAfter;
    const bool stopped = expected.message.has_value();
    if (stopped) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(testing::isReport(console.plainText, runErrorMessage(*expected.message)))
          << console.plainText;
      // The address names the place of the failure: the walk's for a
      // failed walk, the phase's own otherwise, the shares' for 0 / 0.
      if (expected.message != RunErrorKind::overflow) {
        char place[8];
        std::snprintf(place, sizeof place,
                      "%04X:", static_cast<unsigned>(placeOf(stage, host)) + 1);
        EXPECT_NE(console.plainText.find(std::string(" at address ") + place), std::string::npos)
            << console.plainText;
      }
      EXPECT_EQ(console.diagnostics.size(), 1u);
      // No file is touched after the one that failed but by the phases
      // that come before its own: the other walks, and the phases that a
      // failed walk lets run before its phase. Directories are let go and
      // open files discarded.
      const bool walkFailed = stage == Stage::menuLocate || stage == Stage::usersLocate ||
                              stage == Stage::bulletinLocate;
      const bool usersMissing = stage == Stage::usersOpen && injection.fault == FileFault::notFound;
      for (std::size_t after = k; after < calls.size(); ++after) {
        const auto& call = calls[after];
        const bool letGo =
            (call.op == FileOp::release && isDirectory(call.path)) || call.op == FileOp::discard;
        const bool walked = call.op == FileOp::locate;
        const bool earlierPhase =
            walkFailed && injection.fault != FileFault::accessDenied &&
            (call.path == kMenuPath || (stage == Stage::bulletinLocate && call.path == kUsersPath));
        EXPECT_TRUE(call.path == plan[k - 1].path || letGo || (walkFailed && walked) ||
                    earlierPhase || usersMissing)
            << "call " << after + 1 << " on " << call.path;
        if (usersMissing) {
          EXPECT_NE(call.path, kBulletinPath) << "call " << after + 1;
        }
      }
      // The new bulletin takes the old one's place whole, or not at all.
      bulletinAfter = kEarlierBulletin;
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(console.plainText, "");
      bulletinAfter = expected.asWithoutMenu ? bulletinWithoutMenu : bulletin;
    }

    EXPECT_EQ(files.contents(kSettingsPath), kSettings);
    // The menu: lines stay; an empty one stays until the run has got past
    // its delete; none is ever made.
    if (!host.menu) {
      EXPECT_FALSE(files.exists(kMenuPath));
    } else if (!host.menu->empty()) {
      EXPECT_EQ(files.contents(kMenuPath), *host.menu);
    } else if (stopsBeforeMenuDelete(stage, injection.fault, expected)) {
      EXPECT_EQ(files.contents(kMenuPath), "");
    } else {
      EXPECT_FALSE(files.exists(kMenuPath));
    }
    EXPECT_EQ(files.contents(kUsersPath), userBytes);
    ASSERT_TRUE(files.exists(kBulletinPath));
    EXPECT_EQ(files.contents(kBulletinPath), bulletinAfter);
    // One file at a time.
    EXPECT_LE(files.mostOpenAtOnce(), 1u);
    EXPECT_EQ(files.openCount(), 0u);
    EXPECT_EQ(files.locatedCount(), 0u);
  }
  const int violations =
      ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() -
      failuresBefore;
  std::cout << "fault sweep, " << host.what << ": " << injections.size() << " faults injected at "
            << plan.size() << " file operations, " << violations << " violations\n";
  RecordProperty("faults_injected", static_cast<int>(injections.size()));
  RecordProperty("violations", violations);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FaultSweep, ::testing::ValuesIn(kHosts), testing::caseName<Host>);

}  // namespace
}  // namespace kestam
