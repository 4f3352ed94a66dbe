// Fails every file operation of a full run in turn, with every fault the
// file layer can report there, and checks what each failed run leaves: the
// report, the exit status, the host's files, the bulletin, open files.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fake_console.h"
#include "memory_file_system.h"
#include "run/run_error.h"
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
const std::string kMenu = "Q,Quillmodem,QUILL.EXE\r\nF,Fernlink,FERN.EXE\r\nT,Tarnwave,TARN.EXE\r\n";
const std::string kEarlierBulletin = "an earlier run's bulletin\r\n";

std::string users() {
  const std::vector<std::int16_t> values = {0,  65, 88, 75, 89, 71, 90, 90,  90,
                                            81, 70, 84, 90, 0,  346, -1};
  return tools::userRecords(values);
}

/// A host with a settings file, a three-line menu, a user file and the
/// bulletin of an earlier run, each in a directory of its own.
void setUpHost(MemoryFileSystem& files) {
  files.addFile(kSettingsPath, kSettings);
  files.addFile(kMenuPath, kMenu);
  files.addFile(kUsersPath, users());
  files.addFile(kBulletinPath, kEarlierBulletin);
}

/// Passes every call on and notes the size of each write, so that the
/// bytes a failed write leaves can be told from the clean run.
class WriteSizes final : public FileSystem {
 public:
  explicit WriteSizes(FileSystem& inner) : inner_(inner) {}
  FileHandle open(std::string_view path, OpenMode mode) override { return inner_.open(path, mode); }
  void createEmpty(std::string_view path) override { inner_.createEmpty(path); }
  std::int64_t size(FileHandle file) override { return inner_.size(file); }
  std::size_t readAt(FileHandle file, std::uint64_t offset, std::span<std::byte> buffer) override {
    return inner_.readAt(file, offset, buffer);
  }
  void write(FileHandle file, std::span<const std::byte> bytes) override {
    inner_.write(file, bytes);
    sizes.push_back(bytes.size());
  }
  void close(FileHandle file) override { inner_.close(file); }
  void remove(std::string_view path) override { inner_.remove(path); }

  std::vector<std::size_t> sizes;

 private:
  FileSystem& inner_;
};

/// Where in the run a file operation stands.
enum class Stage {
  settingsOpen, settingsRead, settingsClose,
  probeOpen, probeSize, probeClose,
  menuOpen, menuRead, menuClose,
  usersOpen, usersSize, usersRead, usersClose,
  bulletinOpen, bulletinWrite, bulletinClose,
};

/// The stage of each call of a clean run: the menu is opened and closed
/// twice, first for the probe and then for reading its lines.
std::vector<Stage> stagesOf(const std::vector<MemoryFileSystem::Call>& calls) {
  std::vector<Stage> stages;
  int menuOpens = 0;
  for (const auto& call : calls) {
    const bool open = call.op == FileOp::open, close = call.op == FileOp::close;
    if (call.path == kSettingsPath) {
      stages.push_back(open ? Stage::settingsOpen : close ? Stage::settingsClose : Stage::settingsRead);
    } else if (call.path == kMenuPath) {
      menuOpens += open;
      const bool probe = menuOpens == 1;
      if (open) stages.push_back(probe ? Stage::probeOpen : Stage::menuOpen);
      else if (close) stages.push_back(probe ? Stage::probeClose : Stage::menuClose);
      else if (call.op == FileOp::size && probe) stages.push_back(Stage::probeSize);
      else if (call.op == FileOp::readAt && !probe) stages.push_back(Stage::menuRead);
      else throw std::logic_error("unexpected menu call");
    } else if (call.path == kUsersPath) {
      stages.push_back(open ? Stage::usersOpen : close ? Stage::usersClose
                       : call.op == FileOp::size ? Stage::usersSize : Stage::usersRead);
    } else if (call.path == kBulletinPath) {
      stages.push_back(open ? Stage::bulletinOpen : close ? Stage::bulletinClose : Stage::bulletinWrite);
    } else {
      throw std::logic_error("call on an unexpected file " + call.path);
    }
  }
  return stages;
}

/// What a fault at one stage must lead to.
struct Expected {
  std::optional<RunErrorKind> message;  ///< none: the run gets past it and succeeds
  std::optional<FileOp> recovery;       ///< the call that must follow the fault
};

/// The device-failure rows, the same for every file; a full disk is "Disk
/// full" wherever it is met.
std::optional<RunErrorKind> deviceMessage(FileFault fault) {
  switch (fault) {
    case FileFault::sharingViolation: return RunErrorKind::permissionDenied;
    case FileFault::writeProtected: return RunErrorKind::permissionDenied;
    case FileFault::unknownUnit: return RunErrorKind::deviceUnavailable;
    case FileFault::notReady: return RunErrorKind::diskNotReady;
    case FileFault::unknownMedium: return RunErrorKind::diskMediaError;
    case FileFault::writeFault: return RunErrorKind::deviceFault;
    case FileFault::deviceTimeout: return RunErrorKind::deviceTimeout;
    case FileFault::deviceError: return RunErrorKind::deviceIoError;
    case FileFault::diskFull: return RunErrorKind::diskFull;
    default: return std::nullopt;
  }
}

/// The failure tables of the phases, stage by stage. Where a phase takes a
/// fault in its stride (a weaker mode, the creation of a missing file), the
/// double decides the rest: it grants the next open, refuses reads through
/// a write-only handle, and refuses to create a file that is there.
Expected expectedFor(Stage stage, FileFault fault) {
  using K = RunErrorKind;
  using F = FileFault;
  const Expected accessError{K::pathFileAccessError, std::nullopt};
  switch (stage) {
    case Stage::settingsOpen:
    case Stage::settingsRead:
    case Stage::settingsClose:
    // The menu's lines are read as the settings file is.
    case Stage::menuOpen:
    case Stage::menuRead:
    case Stage::menuClose:
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      // Anything but a refusal of access: the file is taken as missing.
      return {fault == F::accessDenied ? K::pathFileAccessError : K::fileNotFound, std::nullopt};

    case Stage::probeOpen:
      if (fault == F::notFound) return {K::pathFileAccessError, FileOp::createEmpty};
      // A menu that may not be written, as a file or on its medium, is read
      // all the same.
      if (fault == F::accessDenied || fault == F::writeProtected) return {std::nullopt, FileOp::open};
      if (fault == F::pathNotFound) return {K::pathNotFound, std::nullopt};
      if (fault == F::badName) return {K::badFileName, std::nullopt};
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return accessError;  // the probe's opening fails in any other way
    case Stage::probeSize:
    case Stage::probeClose:
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return accessError;

    case Stage::usersOpen:
      // A missing file is created; a refused mode gives way to the next
      // weaker one, and the write-only one the double grants cannot read.
      if (fault == F::notFound) return {K::pathFileAccessError, FileOp::createEmpty};
      if (fault == F::accessDenied || fault == F::sharingViolation || fault == F::writeProtected)
        return {K::pathFileAccessError, FileOp::open};
      if (fault == F::pathNotFound) return {K::pathNotFound, std::nullopt};
      if (fault == F::badName) return {K::badFileName, std::nullopt};
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return accessError;  // any other refusal to open
    case Stage::usersSize:
    case Stage::usersRead:
    case Stage::usersClose:
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return accessError;  // reading fails

    case Stage::bulletinOpen:
      if (fault == F::pathNotFound) return {K::pathNotFound, std::nullopt};
      if (fault == F::badName) return {K::badFileName, std::nullopt};
      // The file is there and may not be written.
      if (fault == F::accessDenied) return accessError;
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return {K::tooManyFiles, std::nullopt};  // any other refusal to open or create
    case Stage::bulletinWrite:
    case Stage::bulletinClose:
      if (auto device = deviceMessage(fault)) return {device, std::nullopt};
      return accessError;  // the system refuses a write
  }
  throw std::logic_error("unknown stage");
}

/// Every fault the file layer reports at any operation, and those that
/// only opening a file can meet.
const std::vector<FileFault> kAnyOperationFaults = {
    FileFault::notFound,      FileFault::accessDenied, FileFault::sharingViolation,
    FileFault::writeProtected, FileFault::diskFull,    FileFault::unknownUnit,
    FileFault::notReady,      FileFault::unknownMedium, FileFault::writeFault,
    FileFault::deviceTimeout, FileFault::deviceError};
const std::vector<FileFault> kOpeningFaults = {FileFault::pathNotFound, FileFault::badName,
                                               FileFault::noHandle};

/// CR LF, the message, " in module KESTAM10 at address ", four uppercase
/// hexadecimal digits, ":", four more, CR LF, and nothing else.
bool isReport(const std::string& text, std::string_view message) {
  const std::string head = "\r\n" + std::string(message) + " in module KESTAM10 at address ";
  if (text.size() != head.size() + 9 + 2 || text.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = text[head.size() + i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hex) return false;
  }
  return text.compare(text.size() - 2, 2, "\r\n") == 0;
}

bool isOpening(Stage stage) {
  return stage == Stage::settingsOpen || stage == Stage::probeOpen || stage == Stage::menuOpen ||
         stage == Stage::usersOpen || stage == Stage::bulletinOpen;
}

TEST(FaultSweep, EveryFaultAtEveryFileOperationFailsCleanly) {
  // The clean run: its calls are the plan of the sweep.
  MemoryFileSystem clean;
  setUpHost(clean);
  WriteSizes cleanFiles(clean);
  FakeConsole cleanConsole;
  ASSERT_EQ(runProgram(cleanConsole, cleanFiles), 0) << cleanConsole.plainText;
  const std::string bulletin = clean.contents(kBulletinPath);
  ASSERT_EQ(bulletin.size(), 497u + 143u * 10u);
  const std::vector<MemoryFileSystem::Call> plan = clean.calls();
  const std::vector<Stage> stages = stagesOf(plan);

  const std::string userBytes = users();
  std::size_t injected = 0;
  std::size_t writesBefore = 0;  // bulletin writes among calls 1 .. k-1
  for (std::size_t k = 1; k <= plan.size(); ++k) {
    const Stage stage = stages[k - 1];
    std::vector<FileFault> faults = kAnyOperationFaults;
    if (isOpening(stage)) faults.insert(faults.end(), kOpeningFaults.begin(), kOpeningFaults.end());

    for (const FileFault fault : faults) {
      SCOPED_TRACE("call " + std::to_string(k) + " on " + plan[k - 1].path + ", fault " +
                   std::to_string(static_cast<int>(fault)));
      const Expected expected = expectedFor(stage, fault);
      MemoryFileSystem files;
      setUpHost(files);
      files.failCall(k, fault);
      FakeConsole console;
      const int status = runProgram(console, files);
      ++injected;

      const auto& calls = files.calls();
      ASSERT_GE(calls.size(), k);
      EXPECT_EQ(calls[k - 1].op, plan[k - 1].op);
      EXPECT_EQ(calls[k - 1].path, plan[k - 1].path);
      if (expected.recovery) {
        ASSERT_GT(calls.size(), k);
        EXPECT_EQ(calls[k].op, *expected.recovery);
        EXPECT_EQ(calls[k].path, plan[k - 1].path);
      }

      std::string bulletinAfter;
      if (expected.message) {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(isReport(console.plainText, runErrorMessage(*expected.message)))
            << console.plainText;
        // The failing phase stops there: no later file is touched.
        for (std::size_t after = k; after < calls.size(); ++after)
          EXPECT_EQ(calls[after].path, plan[k - 1].path) << "call " << after + 1;
        if (stage == Stage::bulletinWrite) {
          std::size_t kept = 0;
          for (std::size_t w = 0; w < writesBefore; ++w) kept += cleanFiles.sizes[w];
          bulletinAfter = bulletin.substr(0, kept);
        } else if (stage == Stage::bulletinClose) {
          bulletinAfter = bulletin;
        } else {
          bulletinAfter = kEarlierBulletin;
        }
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(console.plainText, "");
        bulletinAfter = bulletin;
      }

      EXPECT_EQ(files.contents(kSettingsPath), kSettings);
      EXPECT_EQ(files.contents(kMenuPath), kMenu);
      EXPECT_EQ(files.contents(kUsersPath), userBytes);
      ASSERT_TRUE(files.exists(kBulletinPath));
      EXPECT_EQ(files.contents(kBulletinPath), bulletinAfter);
      EXPECT_LE(files.mostOpenAtOnce(), 1u);
      EXPECT_EQ(files.openCount(), 0u);
    }
    if (stage == Stage::bulletinWrite) ++writesBefore;
  }
  std::cout << "fault sweep: " << injected << " faults injected at " << plan.size()
            << " file operations\n";
  RecordProperty("faults_injected", static_cast<int>(injected));
}

}  // namespace
}  // namespace kestam
