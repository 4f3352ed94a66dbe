// SPDX-License-Identifier: MIT
// Fails each system call of a whole run on a real host directory in turn,
// in-process through the file layer's seam (posix::systemCallFault), with a
// few errnos, and checks what every failed run leaves: a good run's
// bulletin, or one report whose message the failure table gives; the
// host's files as they were, or with the whole new bulletin; no descriptor
// left open; the signal mask as it was. The calls are found by counting
// them, not listed, so that the sweep follows whatever the file layer
// comes to call. Needs neither root nor strace, and runs under qemu-user.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_failures.h"
#include "core/run_error.h"
#include "fake_console.h"
#include "host_dir.h"
#include "platform/errno_faults.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "platform/trust_rules.h"
#include "report_text.h"
#include "run/run_program.h"
#include "user_records.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::FakeConsole;
using testing::HostDir;
using testing::Snapshot;

const std::string kSettings = "System call sweep host\r\nUSERS\\\r\nMENU\\\r\nBBS\\PROTOCOL\r\n";
// The user file's and the bulletin's directories spelt otherwise than
// they are, so that the walk lists a directory to match them.
const std::string kSettingsInAnotherCase =
    "System call sweep host\r\nusers\\\r\nMENU\\\r\nbbs\\PROTOCOL\r\n";
const std::string kMenuLines =
    "Q,Quillmodem,QUILL.EXE\r\nF,Fernlink,FERN.EXE\r\nT,Tarnwave,TARN.EXE\r\n";
const std::string kEarlierBulletin = "an earlier run's bulletin\r\n";
const std::string kMenu = "MENU/EXTPROT.MNU", kBulletin = "BBS/PROTOCOL.BBS",
                  kCopy = "BBS/COPY.BBS";

std::string users() {
  const std::vector<std::int16_t> values = {0, 65, 88, 75, 89, 71, 90, 90, 81, 70, 84, 0, 346, -1};
  return tools::userRecords(values);
}

struct Host {
  const char* what;
  std::optional<std::string> menu;
  bool secondLink;  ///< the bulletin has two names, so it is written in place
  /// Directory names spelt in another case, and the menu's directory a
  /// symbolic link, for the walk's calls.
  bool walkedOtherwise = false;
};

const Host kHosts[] = {
    {"three_menu_lines", kMenuLines, false},
    {"an_empty_menu", "", false},
    {"no_menu", std::nullopt, false},
    {"a_bulletin_with_two_links", kMenuLines, true},
    {"names_in_another_case_and_a_linked_menu", kMenuLines, false, true},
};

void setUpHost(const HostDir& dir, const Host& host) {
  for (const char* directory : {"USERS", "BBS"}) fs::create_directory(dir / directory);
  if (host.walkedOtherwise) {
    fs::create_directories(dir / "LINKED/MENU");
    fs::create_directory_symlink("LINKED/MENU", dir / "MENU");
  } else {
    fs::create_directory(dir / "MENU");
  }
  dir.write("KESTAM.CFG", host.walkedOtherwise ? kSettingsInAnotherCase : kSettings);
  if (host.menu) dir.write(kMenu, *host.menu);
  dir.write("USERS/USERS.DAT", users());
  dir.write(kBulletin, kEarlierBulletin);
  if (host.secondLink) fs::create_hard_link(dir / kBulletin, dir / kCopy);
}

struct Errno {
  int error;
  const char* name;
};

const Errno kErrors[] = {
    {EIO, "EIO"}, {EACCES, "EACCES"}, {ENOSPC, "ENOSPC"}, {EMFILE, "EMFILE"}, {EINTR, "EINTR"}};

// --- the hook -------------------------------------------------------------------------

/// The faults of one run, by the 1-based number of the call, and every
/// call the file layer made, in order.
struct Faults {
  std::vector<std::pair<std::size_t, int>> at;
  std::vector<SystemCall> calls;
};

Faults* activeFaults = nullptr;

int failNumbered(SystemCall call) {
  activeFaults->calls.push_back(call);
  for (const auto& [number, error] : activeFaults->at)
    if (number == activeFaults->calls.size()) return error;
  return 0;
}

/// Has the file layer's calls counted and failed by `faults` for as long
/// as it lives.
class Hooked {
 public:
  explicit Hooked(Faults& faults) {
    activeFaults = &faults;
    posix::systemCallFault = failNumbered;
  }
  ~Hooked() {
    posix::systemCallFault = nullptr;
    activeFaults = nullptr;
  }
  Hooked(const Hooked&) = delete;
  Hooked& operator=(const Hooked&) = delete;
};

// --- one run ---------------------------------------------------------------------------

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<int> blockedSignals() {
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  std::vector<int> blocked;
  for (int signal = 1; signal < NSIG; ++signal)
    if (::sigismember(&now, signal) == 1) blocked.push_back(signal);
  return blocked;
}

/// Names relative to the host directory.
Snapshot snapshotOf(const HostDir& dir) {
  Snapshot relative;
  // Each run has a host of its own, made anew: its times are its own too.
  static const std::regex kModified(" m[0-9]+[.][0-9]+");
  for (auto& [name, what] : testing::snapshot(dir.path()))
    relative[name.substr(dir.path().size() + 1)] = std::regex_replace(what, kModified, "");
  return relative;
}

struct Outcome {
  int status = -1;
  FakeConsole console;
  std::vector<SystemCall> calls;
  Snapshot before, after;
  std::ptrdiff_t descriptorsLeft = 0;
  bool maskKept = false;
};

/// A whole run, the file system made and gone, on a fresh host, with
/// `at`'s faults.
Outcome runWith(const Host& host, Trust trust, std::vector<std::pair<std::size_t, int>> at) {
  const HostDir dir;
  setUpHost(dir, host);
  Outcome outcome;
  outcome.before = snapshotOf(dir);
  const std::size_t descriptors = openDescriptors();
  const std::vector<int> blocked = blockedSignals();
  {
    const testing::WorkingDirectory inHost(dir.path());
    Faults faults{std::move(at), {}};
    {
      const Hooked hooked(faults);
      PosixFileSystem files(trust);
      outcome.status = runProgram(outcome.console, files);
    }
    outcome.calls = std::move(faults.calls);
  }
  outcome.descriptorsLeft =
      static_cast<std::ptrdiff_t>(openDescriptors()) - static_cast<std::ptrdiff_t>(descriptors);
  outcome.maskKept = blockedSignals() == blocked;
  outcome.after = snapshotOf(dir);
  return outcome;
}

/// Blocks one signal for its life, so that a mask put back wrong shows.
class BlockedSignal {
 public:
  explicit BlockedSignal(int signal) {
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signal);
    ::pthread_sigmask(SIG_BLOCK, &one, &saved_);
  }
  ~BlockedSignal() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;

 private:
  sigset_t saved_;
};

// --- what a run must leave ------------------------------------------------------------

std::string describe(const FakeConsole& console) {
  std::string text = console.plainText;
  for (const std::string& line : console.diagnostics) text += "\n" + line;
  return text;
}

/// The report's address, "PPPP:KKKK", at the end of the console's text.
std::string addressOf(const FakeConsole& console) {
  const std::string& text = console.plainText;
  return text.size() >= 11 ? text.substr(text.size() - 11, 9) : "";
}

/// Whether the call gives `error` as an answer rather than as a failure:
/// faccessat saying the menu may not be written, which keeps an empty menu.
bool answersReadOnly(SystemCall call, int error) {
  return call == SystemCall::faccessat && error == EACCES;
}

/// Whether the call may be one of those that look a name up in another
/// case. Where that cannot be done, the name is taken as given (which is
/// not there): the run fails as for a name not found.
bool mayLookUpTheSpelling(SystemCall call) {
  return call == SystemCall::fstatat || call == SystemCall::openat ||
         call == SystemCall::getdents64;
}

/// The messages the failure table may give for `error` at `place`: the
/// errno table's fault for either kind of operation, with the directory
/// there or not.
std::vector<std::string_view> tableMessages(int error, Place place) {
  std::vector<std::string_view> messages;
  for (const FileOperation operation : {FileOperation::openOrCreate, FileOperation::readOrWrite})
    for (const bool directoryExists : {true, false}) {
      const FileFault fault = faultForErrno(error, operation, directoryExists);
      const FileOutcome outcome = fileFailureOutcome(fault, place);
      if (!outcome.isAbsent()) messages.push_back(runErrorMessage(outcome.kind()));
    }
  return messages;
}

/// The names whose entries differ between two snapshots (a user file's
/// bytes are too many to show).
std::string differences(const Snapshot& a, const Snapshot& b) {
  std::string names;
  for (const auto& [name, what] : a)
    if (const auto other = b.find(name); other == b.end() || other->second != what)
      names += " " + name;
  for (const auto& [name, what] : b)
    if (a.count(name) == 0) names += " " + name;
  return names;
}

/// A good run: exactly what the clean run gave.
void expectGood(const Outcome& run, const Outcome& clean) {
  EXPECT_EQ(run.status, 0) << describe(run.console);
  EXPECT_EQ(run.console.plainText, clean.console.plainText);
  EXPECT_EQ(run.console.diagnostics, clean.console.diagnostics);
  EXPECT_TRUE(run.after == clean.after)
      << "not as a clean run leaves them:" << differences(run.after, clean.after);
}

/// A failed run: one diagnostic line and one report, its message the
/// failure table's for the place its address names.
void expectFailed(const Outcome& run, SystemCall call, int error, const Host& host) {
  EXPECT_EQ(run.status, kExitFailed) << describe(run.console);
  EXPECT_EQ(run.console.diagnostics.size(), 1u) << describe(run.console);
  const auto report = testing::findReport(run.console.plainText);
  ASSERT_TRUE(report) << describe(run.console);
  EXPECT_TRUE(testing::isReport(run.console.plainText, report->message)) << run.console.plainText;
  const std::string address = addressOf(run.console);
  const auto placeNumber = std::stoul(address.substr(0, 4), nullptr, 16);
  ASSERT_GE(placeNumber, 1u) << address;
  const auto place = static_cast<Place>(placeNumber - 1);
  if (placeNumber - 1 < kFilePlaceCount) {
    auto allowed = tableMessages(error, place);
    if (host.walkedOtherwise && mayLookUpTheSpelling(call)) {
      const auto notThere = tableMessages(ENOENT, place);
      allowed.insert(allowed.end(), notThere.begin(), notThere.end());
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), report->message), allowed.end())
        << report->message << " at " << address << " is not the table's for this errno there";
  } else {
    EXPECT_TRUE(place == Place::menuKept && answersReadOnly(call, error))
        << report->message << " at " << address << ", a place that uses no file";
  }
}

/// The host's files after a failed run: each as it was, but the bulletin
/// (and its second name), which may be the whole new one, and an empty
/// menu, which may be gone; nothing else.
void expectHostKept(const Outcome& run, const Outcome& clean, const Host& host) {
  for (const auto& [name, what] : run.after) {
    const auto was = run.before.find(name);
    if (was == run.before.end()) {
      ADD_FAILURE() << name << " left in the host";
      continue;
    }
    const bool bulletin = name == kBulletin || name == kCopy;
    const auto cleanWhat = clean.after.find(name);
    EXPECT_TRUE(what == was->second ||
                (bulletin && cleanWhat != clean.after.end() && what == cleanWhat->second))
        << name << " is now " << what;
  }
  for (const auto& [name, what] : run.before) {
    if (run.after.count(name) == 0) {
      EXPECT_TRUE(name == kMenu && host.menu == "") << name << " is gone";
    }
  }
  if (host.secondLink && run.after.count(kBulletin) != 0 && run.after.count(kCopy) != 0) {
    EXPECT_EQ(run.after.at(kBulletin), run.after.at(kCopy)) << "the two names part";
  }
}

// --- literal spot checks --------------------------------------------------------------

using Calls = std::vector<SystemCall>;

std::optional<std::size_t> firstOf(const Calls& calls, SystemCall call) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == call) return i + 1;
  return std::nullopt;
}

std::optional<std::size_t> lastOf(const Calls& calls, SystemCall call, std::size_t before) {
  for (std::size_t i = std::min(before, calls.size() + 1); i-- > 1;)
    if (calls[i - 1] == call) return i;
  return std::nullopt;
}

/// The new bulletin's create: the last open before its first write.
std::optional<std::size_t> bulletinCreate(const Calls& calls) {
  const auto write = firstOf(calls, SystemCall::write);
  return write ? lastOf(calls, SystemCall::openat, *write) : std::nullopt;
}

/// The first sync after the bulletin's rename: its directory's.
std::optional<std::size_t> directorySync(const Calls& calls) {
  const auto rename = lastOf(calls, SystemCall::renameat, calls.size() + 1);
  if (!rename) return std::nullopt;
  const auto after = std::find(calls.begin() + static_cast<std::ptrdiff_t>(*rename), calls.end(),
                               SystemCall::fsync);
  if (after == calls.end()) return std::nullopt;
  return static_cast<std::size_t>(after - calls.begin()) + 1;
}

/// A cell of the failure table and an address, as the host's sysop reads
/// them, for one call that a clean run is sure to make.
struct SpotCheck {
  const char* what;
  std::optional<std::size_t> (*find)(const Calls&);
  int error;
  const char* message;
  const char* address;
  bool replacesOnly;  ///< the call is made only when the bulletin is replaced
};

const SpotCheck kSpotChecks[] = {
    {"the settings file's first read", [](const Calls& c) { return firstOf(c, SystemCall::pread); },
     EACCES, "Path/File access error", "0003:004B", false},
    {"the bulletin's create", bulletinCreate, ENOSPC, "Too many files", "000C:0043", false},
    {"the bulletin's create", bulletinCreate, EMFILE, "Too many files", "000C:0043", false},
    {"the bulletin's first write", [](const Calls& c) { return firstOf(c, SystemCall::write); },
     ENOSPC, "Disk full", "000D:003D", false},
    // What the file system could not store shows at the sync, before the
    // old bulletin is let go.
    {"the bulletin's sync", [](const Calls& c) { return firstOf(c, SystemCall::fsync); }, EIO,
     "Device I/O error", "000D:0039", false},
    {"the bulletin's rename",
     [](const Calls& c) { return lastOf(c, SystemCall::renameat, c.size() + 1); }, EIO,
     "Device I/O error", "000D:0039", true},
    // The new name on the disk before the run says it is done.
    {"the directory's sync after the rename", directorySync, EIO, "Device I/O error", "000D:0039",
     true},
};

// --- the sweep -------------------------------------------------------------------------

/// A host, and the rules the file system follows for it: root's rules
/// call more (the working directory is walked from "/"), so both are swept.
struct Case {
  const Host* host;
  Trust trust;
};

const char* trustName(Trust trust) { return trust == Trust::rootOnly ? "root" : "kernel"; }

std::string nameOf(const Case& c) {
  return std::string(c.host->what) + "_" + trustName(c.trust) + "_rules";
}

void PrintTo(const Case& c, std::ostream* out) { *out << nameOf(c); }

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const Host& host : kHosts)
    for (const Trust trust : {Trust::kernel, Trust::rootOnly}) cases.push_back({&host, trust});
  return cases;
}

class SystemCallSweep : public ::testing::TestWithParam<Case> {
 protected:
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
};

TEST_P(SystemCallSweep, EachCallFailsCleanly) {
  const Host& host = *GetParam().host;
  const Trust trust = GetParam().trust;
  if (trust == Trust::rootOnly && ::geteuid() != 0) GTEST_SKIP() << "root's rules need root";
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to count descriptors";
  const BlockedSignal blocked(SIGUSR2);

  const Outcome clean = runWith(host, trust, {});
  ASSERT_EQ(clean.status, 0) << describe(clean.console);
  ASSERT_EQ(clean.console.plainText, "");
  ASSERT_EQ(clean.descriptorsLeft, 0);
  ASSERT_TRUE(clean.maskKept);
  ASSERT_NE(clean.after.at(kBulletin), clean.before.at(kBulletin));
  // Two names: written in place, never renamed over.
  ASSERT_EQ(firstOf(clean.calls, SystemCall::renameat).has_value(), !host.secondLink);

  const int failuresBefore = failures();
  std::size_t faults = 0, taken = 0;
  std::set<std::string> takenAt;  // calls whose failure (but EINTR) a run takes in its stride
  std::vector<bool> spotChecked(std::size(kSpotChecks), false);
  const auto sweep = [&](const Outcome& plain, std::vector<std::pair<std::size_t, int>> fixed,
                         std::size_t from, const char* way) {
    for (const auto& [error, errorName] : kErrors) {
      for (std::size_t n = from;; ++n) {
        auto at = fixed;
        at.emplace_back(n, error);
        const Outcome run = runWith(host, trust, at);
        const bool reached = run.calls.size() >= n;
        const char* name = reached ? posix::systemCallName(run.calls[n - 1]) : "none";
        SCOPED_TRACE(std::string(way) + ": call " + std::to_string(n) + " (" + name +
                     ") fails with " + errorName);
        EXPECT_EQ(run.descriptorsLeft, 0) << "descriptors left open";
        EXPECT_TRUE(run.maskKept) << "the signal mask is not as it was";
        if (!reached) {
          // Past the last call: the fault was never met.
          EXPECT_EQ(n, plain.calls.size() + 1) << "not as many calls as the run without it";
          expectGood(run, clean);
          break;
        }
        ++faults;
        const SystemCall call = run.calls[n - 1];
        // Up to the fault, the calls of the run without it.
        ASSERT_GE(plain.calls.size(), n);
        const auto upTo = static_cast<std::ptrdiff_t>(n);
        EXPECT_TRUE(std::equal(run.calls.begin(), run.calls.begin() + upTo, plain.calls.begin()));
        if (error == EINTR || run.status == 0) {
          expectGood(run, clean);
          if (error != EINTR && run.status == 0) {
            ++taken;
            takenAt.insert(name);
          }
        } else {
          expectFailed(run, call, error, host);
          expectHostKept(run, clean, host);
        }
        if (fixed.empty()) {
          for (std::size_t i = 0; i < std::size(kSpotChecks); ++i) {
            const SpotCheck& spot = kSpotChecks[i];
            if (spot.error != error || spot.find(plain.calls) != n) continue;
            spotChecked[i] = true;
            SCOPED_TRACE(spot.what);
            EXPECT_TRUE(testing::isReport(run.console.plainText, spot.message))
                << run.console.plainText;
            EXPECT_EQ(addressOf(run.console), spot.address);
          }
        }
        if (failures() - failuresBefore > 40) {
          FAIL() << "too many violations; the sweep stops here";
        }
      }
    }
  };

  sweep(clean, {}, 1, "the run");
  for (std::size_t i = 0; i < std::size(kSpotChecks); ++i) {
    if (kSpotChecks[i].replacesOnly && host.secondLink) continue;
    EXPECT_TRUE(spotChecked[i]) << "no " << kSpotChecks[i].what << " in the clean run";
  }

  // Where the file system has no unnamed files: the create of one fails as
  // it would there, and the named new file's calls are swept. (A host whose
  // file system has none already took that way above: it makes no linkat.)
  const auto unnamedCreate = bulletinCreate(clean.calls);
  const bool unnamed = firstOf(clean.calls, SystemCall::linkat).has_value();
  if (unnamed && unnamedCreate) {
    const std::vector<std::pair<std::size_t, int>> noUnnamed = {{*unnamedCreate, EOPNOTSUPP}};
    const Outcome named = runWith(host, trust, noUnnamed);
    ASSERT_EQ(named.status, 0) << describe(named.console);
    expectGood(named, clean);
    ASSERT_FALSE(firstOf(named.calls, SystemCall::linkat).has_value());
    sweep(named, noUnnamed, *unnamedCreate + 1, "a named new file");
  }

  const int violations = failures() - failuresBefore;
  std::string stride;
  for (const std::string& name : takenAt) stride += (stride.empty() ? "" : " ") + name;
  std::cout << "system call sweep, " << host.what << ", " << trustName(trust)
            << "'s rules: " << clean.calls.size() << " calls in a clean run, " << faults
            << " faults (" << taken << " taken in the run's stride, at " << stride << "), "
            << violations << " violations\n";
  RecordProperty("calls", static_cast<int>(clean.calls.size()));
  RecordProperty("faults", static_cast<int>(faults));
  RecordProperty("violations", violations);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SystemCallSweep, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return nameOf(info.param);
                         });

}  // namespace
}  // namespace kestam
