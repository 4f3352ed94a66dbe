// SPDX-License-Identifier: MIT
// Runs at the same time: many on one host and two hosts sharing one
// bulletin, a run waiting at the key prompt, and another user's locks and
// leases on the host's files; nothing is locked, and nothing waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pty_run.h"
#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

// --- runs at the same time ----------------------------------------------------------------------

/// Runs of the built kestam in their directories, with nothing to read
/// and their output thrown away, held at a gate until all are forked so
/// that they start at the same moment.
class Runs {
 public:
  Runs() {
    if (::pipe(gate_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Runs() { open(); }
  void add(const std::string& dir) {
    const char* const binary = testing::kestamBinaryFor();
    const pid_t child = fork();
    if (child == 0) {
      ::close(gate_[1]);
      char byte;
      // Returns at the end of the pipe, once the gate is opened.
      posix::retryOnInterrupt([&] { return ::read(gate_[0], &byte, 1); });
      testing::execKestamIn(dir.c_str(), binary);
    }
    children_.push_back(child);
  }
  /// Lets them all go.
  void open() {
    if (gate_[1] >= 0) ::close(gate_[1]);
    gate_[1] = -1;
  }
  /// Opens the gate and gives how many did not exit with status 0.
  int failures() {
    open();
    int failed = 0;
    for (const pid_t child : children_) failed += exitStatusOf(child, 2min) != 0;
    children_.clear();
    return failed;
  }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

/// The names in `dir`, sorted: whatever a run made and left there shows,
/// however it was named.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Nothing is locked: runs that overlap each replace the bulletin whole.
TEST(RunsAtOnce, TwoHundredOnOneHostAllSucceedAndLeaveNothing) {
  for (const bool emptyMenu : {false, true}) {
    // Several runs probe the same empty menu; the first deletes it, and
    // the others find it gone, as deleted.
    SCOPED_TRACE(emptyMenu ? "an empty menu" : "no menu");
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersA));
    if (emptyMenu) dir.write("EXTPROT.MNU", "");

    Runs runs;
    for (int i = 0; i < 200; ++i) runs.add(dir.path());

    EXPECT_EQ(runs.failures(), 0);
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"KESTAM.CFG", "PROTOCOL.BBS", "USERS.DAT"}));
  }
}

TEST(RunsAtOnce, TwoHostsSharingOneBulletinNeverMixIt) {
  HostDir shared;
  const std::string base = shared / "PROTOCOL";
  ASSERT_LE(base.size() + 4, 129u);
  HostDir a;
  a.write("KESTAM.CFG", settings("", "", base));
  a.write("USERS.DAT", tools::userRecords(kUsersA));
  HostDir b;
  b.write("KESTAM.CFG", settings("", "", base));
  b.write("USERS.DAT", tools::userRecords(kUsersB));
  b.write("EXTPROT.MNU", kMenuB);
  const std::string bulletinA = chartA(), bulletinB = chartB();
  ASSERT_NE(bulletinA.size(), bulletinB.size());

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 100 pairs, the two hosts' runs interleaved.
    Runs runs;
    for (int i = 0; i < 100; ++i) {
      runs.add(a.path());
      runs.add(b.path());
    }
    EXPECT_EQ(runs.failures(), 0);
    const std::string bulletin = shared.read("PROTOCOL.BBS");
    EXPECT_TRUE(bulletin == bulletinA || bulletin == bulletinB)
        << bulletin.size() << " bytes, neither host's bulletin";
    EXPECT_EQ(namesIn(shared.path()), std::vector<std::string>{"PROTOCOL.BBS"});
  }
}

TEST(RunsAtOnce, RunWaitingAtTheKeyPromptHoldsNothingUp) {
  // An empty user file stops the run with "Overflow" once every file is
  // closed; at a terminal it then waits for a key.
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", "");
  testing::Pty pty;
  testing::PtyRun waiting(pty, dir.path());
  ASSERT_TRUE(waiting.waitForKeyWait(2min)) << pty.output();

  // Another run meets the same empty user file, not the waiting one.
  const auto run = runKestam(dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;

  EXPECT_TRUE(waiting.running());
  pty.type("x");
  EXPECT_EQ(waiting.waitForExit(2min), 1);
}

/// `flock MODE FILE sleep 60` as kNobody, started in `dir`, as any user
/// who may read a host file can: held until the object goes.
class ForeignLock {
 public:
  ForeignLock(const std::string& dir, const std::string& file, const char* mode) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that flock's child, which holds the lock
      // too, goes with it.
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) _exit(126);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "flock", mode, file.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    group_ = pid_;
    // Taken once this process cannot take the lock for itself.
    const int probe = ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    const auto guard = std::chrono::steady_clock::now() + 2min;
    while (probe >= 0 && holding() && std::chrono::steady_clock::now() < guard) {
      if (::flock(probe, LOCK_EX | LOCK_NB) != 0) {
        taken_ = errno == EWOULDBLOCK;
        break;
      }
      ::flock(probe, LOCK_UN);
      ::usleep(1000);
    }
    if (probe >= 0) ::close(probe);
  }
  ~ForeignLock() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (pid_ > 0) exitStatusOf(pid_);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  /// Whether the lock was seen held.
  bool taken() const { return taken_; }
  /// Still running, so still holding the lock once taken.
  bool holding() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
  bool taken_ = false;
};

TEST(RunsAtOnce, AnotherUsersLockOnAnyHostFileDelaysNoRun) {
  KESTAM_SKIP_UNLESS_ROOT("to hold the lock as another user");
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and flock (util-linux)";
  const struct {
    const char* file;
    const char* mode;
  } cases[] = {
      {"KESTAM.CFG", "-s"},  {"KESTAM.CFG", "-x"},   {"USERS.DAT", "-x"},
      {"EXTPROT.MNU", "-x"}, {"PROTOCOL.BBS", "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("flock ") + c.mode + " " + c.file);
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersB));
    dir.write("EXTPROT.MNU", kMenuB);
    dir.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
    ForeignLock held(dir.path(), c.file, c.mode);
    ASSERT_TRUE(held.taken()) << "the lock was not taken";

    const auto run = runKestam(dir.path());
    // Done while the lock is still held: it never waited for it.
    EXPECT_TRUE(held.holding()) << "the run ended only once the lock was let go";
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartB());
  }
}

TEST(RunsAtOnce, ALeaseOnAHostFileStopsTheRunAtOnceWithOneLine) {
  const struct {
    const char* file;
    int kind;  // a write lease stops any open; a read lease, one for writing
  } cases[] = {
      {"KESTAM.CFG", F_WRLCK},
      {"EXTPROT.MNU", F_WRLCK},
      {"USERS.DAT", F_WRLCK},
      {"PROTOCOL.BBS", F_RDLCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind == F_RDLCK ? "read" : "write") + " lease on " + c.file);
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersB));
    dir.write("EXTPROT.MNU", kMenuB);
    dir.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
    // This process's lease, which as root it may take on any file and
    // otherwise as the file's owner. It ignores the kernel's request to
    // give it up (SIGIO), as a holder slow to answer would.
    const struct IgnoredSigio {
      sighandler_t before = ::signal(SIGIO, SIG_IGN);
      ~IgnoredSigio() { ::signal(SIGIO, before); }
    } ignored;
    ASSERT_NE(ignored.before, SIG_ERR);
    const posix::Fd lease(
        ::open((dir / c.file).c_str(), (c.kind == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!lease.valid() || ::fcntl(lease.get(), F_SETLEASE, c.kind) != 0)
      GTEST_SKIP() << "no lease can be taken here (fcntl F_SETLEASE)";

    // Were the open to wait for the lease, the run would end only when
    // the kernel takes it away (lease-break-time, 45 s by default), and
    // succeed.
    const auto run = runKestam(dir.path());

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(testing::isBannerAndReport(run.output, "Permission denied")) << run.output;
    EXPECT_EQ(run.errors,
              std::string("kestam: ") + c.file + ": " + testing::refusals::kLeaseHeld + "\n");
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), "an earlier bulletin\r\n");
  }
}

}  // namespace
}  // namespace kestam::shared_host
