// The real binary on a shared host: run by root over files that another
// user could have planted, on special files, and many runs at once.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "chart_layout.h"
#include "host_dir.h"
#include "platform/posix_fd.h"
#include "pty_run.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostDir;
using testing::kNobody;
using testing::exitStatusOf;
using testing::runKestam;
using testing::succeedsAsUser;

// --- the charts the hosts below must give -------------------------------------

layout::Row zeroRow() { return {"", "     0", "   0.00", 0}; }

// With 40 % the largest share, the scale lands below 40/37: the largest
// bar is 37 columns, and 20 % gives 18.5000008, an 18-column bar.
layout::Row rowOf(const std::string& count, const std::string& share, int bar) {
  return {"", count, share, bar};
}
const layout::Row kTwoOfFive = rowOf("     2", "  40.00", 37);
const layout::Row kOneOfFive = rowOf("     1", "  20.00", 18);

/// Five users: two on Zmodem, one each on Xmodem, Ymodem and none.
const std::vector<std::int16_t> kUsersA = {'Z', 'X', 'Z', 'Y', 0};
std::string chartA() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[0] = rows[2] = rows[4] = kOneOfFive;
  rows[6] = kTwoOfFive;
  return layout::bulletin(layout::builtInRows(rows), signOffText);
}

/// Five users: two on the menu's Quill row, one each on Ascii, Xmodem and
/// Zmodem.
const std::vector<std::int16_t> kUsersB = {'Q', 'A', 'Q', 'X', 'Z'};
const char* const kMenuB = "Q Quill,QUILL.EXE\r\n";
std::string chartB() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[1] = rows[2] = rows[6] = kOneOfFive;
  rows = layout::builtInRows(rows);
  rows.push_back(kTwoOfFive);
  rows.back().displayName = " Quill      ";
  return layout::bulletin(rows, signOffText);
}

std::string settings(const std::string& userDir, const std::string& menuDir,
                     const std::string& bulletinBase) {
  return "Shared host\r\n" + userDir + "\r\n" + menuDir + "\r\n" + bulletinBase + "\r\n";
}

// --- planting as another user -------------------------------------------------

/// Has nobody make `make(path)` in `path`'s directory, which nobody may
/// write only meanwhile (or already could).
void plantAsNobody(const std::string& path, const std::function<bool(const char*)>& make) {
  const std::string parent = fs::path(path).parent_path();
  struct stat before {};
  ASSERT_EQ(::stat(parent.c_str(), &before), 0);
  ASSERT_EQ(::chmod(parent.c_str(), before.st_mode | 0777), 0);
  ASSERT_TRUE(succeedsAsUser(kNobody, [&] { return make(path.c_str()); })) << path;
  ASSERT_EQ(::chmod(parent.c_str(), before.st_mode & 07777), 0);
}

void linkAsNobody(const std::string& path, const std::string& to) {
  plantAsNobody(path, [&](const char* at) { return ::symlink(to.c_str(), at) == 0; });
}

void fileAsNobody(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  plantAsNobody(path, [&](const char* at) {
    const int fd = ::open(at, O_WRONLY | O_CREAT | O_EXCL, mode);
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                                   static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok && ::chmod(at, mode) == 0;
  });
}

void setDirectory(const std::string& path, mode_t mode, uid_t user = 0, gid_t group = 0) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), user, group), 0);
}

/// Every name below `dir` with its owner, mode, and the bytes or link
/// target, to show that nothing changed, appeared or went.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string what = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      what += " -> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      what += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    seen[entry.path().string()] = what;
  }
  return seen;
}

/// The output is the banner and the report line of `message`.
bool reports(const std::string& output, const std::string& message) {
  return testing::isReport(output, message, testing::banner());
}

// --- a host as a sysop lays it out --------------------------------------------

/// The host directory holds KESTAM.CFG; DATA/ the user file and the menu;
/// NEWS/ the bulletin, from an earlier run; ROOT/ is a directory only root
/// may enter, with files another user must not reach. All root's, 0755.
struct Site {
  HostDir dir;
  std::string data = dir / "DATA";
  std::string news = dir / "NEWS";
  std::string root = dir / "ROOT";

  Site() {
    dir.write("KESTAM.CFG", settings("DATA/", "DATA/", "NEWS/PROTOCOL"));
    fs::create_directory(data);
    fs::create_directory(news);
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    dir.write("DATA/USERS.DAT", tools::userRecords(kUsersA));
    dir.write("NEWS/PROTOCOL.BBS", "an earlier bulletin\r\n");
    dir.write("ROOT/secret", "root's secret, no comma\r\n");
    dir.write("ROOT/file", tools::userRecords(std::vector<std::int16_t>{'Z', 'X', 0}));
    dir.write("ROOT/extprot.mnu", "");
  }
};

// --- attacks ------------------------------------------------------------------

struct Attack {
  const char* what;
  std::function<void(Site&)> plant;
  const char* path;    // as the standard-error line names it
  const char* reason;  // a part of the reason it gives
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.what; }

class RootRefuses : public ::testing::TestWithParam<Attack> {};

TEST_P(RootRefuses, WhatAnotherUserPlanted) {
  KESTAM_SKIP_UNLESS_ROOT("the rule is root's, and nobody plants the files");
  const Attack& attack = GetParam();
  Site site;
  attack.plant(site);
  const auto before = snapshot(site.dir.path());

  const auto run = runKestam(site.dir.path());

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(reports(run.output, "Path/File access error")) << run.output;
  const std::string line = std::string("kestam: ") + attack.path + ": ";
  EXPECT_EQ(run.errors.rfind(line, 0), 0u) << run.errors;
  EXPECT_NE(run.errors.find(attack.reason), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("crontab -u USER"), std::string::npos) << run.errors;
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
  // Nothing of the host changed, nothing appeared in ROOT: no byte of its
  // files went anywhere, no file was created, cut or deleted.
  EXPECT_EQ(snapshot(site.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RootRefuses,
    ::testing::Values(
        Attack{"bulletin_linked_to_a_root_only_file",
               [](Site& s) {
                 fs::remove(s.news + "/PROTOCOL.BBS");
                 linkAsNobody(s.news + "/PROTOCOL.BBS", s.root + "/secret");
               },
               "NEWS/PROTOCOL.BBS", "symbolic link that belongs to uid 65534"},
        Attack{"bulletin_linked_nowhere_in_a_directory_like_tmp",
               [](Site& s) {
                 fs::remove(s.news + "/PROTOCOL.BBS");
                 setDirectory(s.news, 01777);
                 linkAsNobody(s.news + "/PROTOCOL.BBS", s.root + "/PROTOCOL.BBS");
               },
               "NEWS/PROTOCOL.BBS", "its directory may be written by anyone"},
        Attack{"settings_of_another_user_that_point_into_root_s_directory",
               [](Site& s) {
                 fs::remove(s.dir / "KESTAM.CFG");
                 fileAsNobody(s.dir / "KESTAM.CFG", settings("ROOT/", "ROOT/", "ROOT/NAME"));
               },
               "KESTAM.CFG", "belongs to uid 65534"},
        Attack{"settings_that_others_may_write",
               [](Site& s) {
                 s.dir.write("KESTAM.CFG", settings("ROOT/", "ROOT/", "ROOT/NAME"));
                 ::chmod((s.dir / "KESTAM.CFG").c_str(), 0666);
               },
               "KESTAM.CFG", "group or others may write it"},
        Attack{"settings_in_another_user_s_directory",
               [](Site& s) { s.dir.giveTo(kNobody); },
               "KESTAM.CFG", "its directory belongs to uid 65534"},
        Attack{"menu_linked_to_a_root_only_secret",
               [](Site& s) { linkAsNobody(s.data + "/EXTPROT.MNU", s.root + "/secret"); },
               "DATA/EXTPROT.MNU", "symbolic link that belongs to uid 65534"},
        Attack{"empty_menu_in_a_directory_another_group_may_write",
               [](Site& s) {
                 s.dir.write("DATA/EXTPROT.MNU", "");
                 setDirectory(s.data, 0775, 0, kNobody);
               },
               "DATA/EXTPROT.MNU", "its directory may be written by group 65534"},
        Attack{"user_file_linked_to_a_root_only_file",
               [](Site& s) {
                 fs::remove(s.data + "/USERS.DAT");
                 linkAsNobody(s.data + "/USERS.DAT", s.root + "/file");
               },
               "DATA/USERS.DAT", "symbolic link that belongs to uid 65534"},
        Attack{"user_file_in_another_user_s_directory",
               [](Site& s) {
                 fs::create_directory(s.dir / "MINE");
                 s.dir.write("MINE/USERS.DAT", tools::userRecords(kUsersA));
                 setDirectory(s.dir / "MINE", 0755, kNobody, kNobody);
                 s.dir.write("KESTAM.CFG", settings("MINE/", "DATA/", "NEWS/PROTOCOL"));
               },
               "MINE/USERS.DAT", "its directory belongs to uid 65534"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- good runs ----------------------------------------------------------------

TEST(SharedHostRun, RootOwnedHostInRootOwnedDirectories) {
  Site site;
  site.dir.write("DATA/EXTPROT.MNU", kMenuB);
  site.dir.write("DATA/USERS.DAT", tools::userRecords(kUsersB));
  // Root's own link is followed, to a directory only root may write.
  fs::remove(site.news + "/PROTOCOL.BBS");
  fs::create_symlink("../ROOT/PROTOCOL.BBS", site.news + "/PROTOCOL.BBS");

  const auto run = runKestam(site.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(site.dir.read("ROOT/PROTOCOL.BBS"), chartB());
}

TEST(SharedHostRun, AnotherUsersHostRunAsThatUser) {
  KESTAM_SKIP_UNLESS_ROOT();
  // Everything is nobody's, planted by nobody, the links too, and the
  // settings file may even be written by others: the kernel decides.
  HostDir dir;
  dir.giveTo(kNobody);
  ASSERT_TRUE(succeedsAsUser(kNobody, [&] {
    std::error_code error;
    fs::create_directory(dir / "DATA", error);
    fs::create_directory(dir / "NEWS", error);
    std::ofstream(dir / "KESTAM.CFG") << settings("DATA/", "DATA/", "NEWS/LINKED");
    std::ofstream(dir / "DATA/USERS.DAT", std::ios::binary) << tools::userRecords(kUsersB);
    std::ofstream(dir / "DATA/EXTPROT.MNU", std::ios::binary) << kMenuB;
    fs::create_symlink("PROTOCOL.BBS", dir / "NEWS/LINKED.BBS", error);
    return !error && ::chmod((dir / "KESTAM.CFG").c_str(), 0666) == 0;
  }));

  const auto run = runKestam(dir.path(), kNobody);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.read("NEWS/PROTOCOL.BBS"), chartB());
}

TEST(SharedHostRun, HostThreeHundredBytesDeep) {
  HostDir top;
  std::string deep = top.path();
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    fs::create_directory(deep);
  }
  std::ofstream(deep + "/KESTAM.CFG", std::ios::binary) << settings("", "", "PROTOCOL");
  std::ofstream(deep + "/USERS.DAT", std::ios::binary) << tools::userRecords(kUsersA);

  const auto run = runKestam(deep);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  std::ifstream in(deep + "/PROTOCOL.BBS", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), chartA());
}

// --- special files --------------------------------------------------------------

enum class Special { fifo, zero, socket, null, kernelText };

struct SpecialCase {
  const char* what;
  const char* file;  // as the host names it
  Special kind;
  const char* message;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.what; }

class SpecialFile : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFile, EndsAtOnceAndStaysWhereItIs) {
  const SpecialCase& c = GetParam();
  Site site;
  const std::string path = site.dir / c.file;
  fs::remove(path);
  std::optional<testing::BoundSocket> listener;
  switch (c.kind) {
    case Special::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Special::zero: fs::create_symlink("/dev/zero", path); break;
    case Special::null: fs::create_symlink("/dev/null", path); break;
    case Special::kernelText: fs::create_symlink("/proc/cpuinfo", path); break;
    case Special::socket: listener.emplace(path); break;
  }
  const auto before = snapshot(site.dir.path());

  const auto started = std::chrono::steady_clock::now();
  const auto run = runKestam(site.dir.path());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_LT(took, 2s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(reports(run.output, c.message)) << run.output;
  EXPECT_EQ(run.errors.rfind(std::string("kestam: ") + c.file, 0), 0u) << run.errors;
  // It is still there, and nothing else changed.
  EXPECT_EQ(snapshot(site.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpecialFile,
    ::testing::Values(
        SpecialCase{"settings_FIFO", "KESTAM.CFG", Special::fifo, "Path/File access error"},
        SpecialCase{"settings_dev_zero", "KESTAM.CFG", Special::zero, "Path/File access error"},
        SpecialCase{"settings_socket", "KESTAM.CFG", Special::socket, "Path/File access error"},
        SpecialCase{"menu_FIFO", "DATA/EXTPROT.MNU", Special::fifo, "Path/File access error"},
        SpecialCase{"menu_dev_zero", "DATA/EXTPROT.MNU", Special::zero, "Path/File access error"},
        SpecialCase{"menu_socket", "DATA/EXTPROT.MNU", Special::socket, "Path/File access error"},
        SpecialCase{"menu_dev_null", "DATA/EXTPROT.MNU", Special::null, "Path/File access error"},
        // A regular file that says 0 bytes and has lines: read, and refused
        // for what they say, not deleted as empty.
        SpecialCase{"menu_proc_cpuinfo", "DATA/EXTPROT.MNU", Special::kernelText,
                    "Illegal function call"},
        SpecialCase{"user_file_FIFO", "DATA/USERS.DAT", Special::fifo, "Path/File access error"},
        SpecialCase{"user_file_dev_zero", "DATA/USERS.DAT", Special::zero, "Path/File access error"},
        SpecialCase{"user_file_socket", "DATA/USERS.DAT", Special::socket, "Path/File access error"},
        SpecialCase{"bulletin_FIFO", "NEWS/PROTOCOL.BBS", Special::fifo, "Path/File access error"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- runs at the same time --------------------------------------------------------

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
    for (const pid_t child : children_) failed += exitStatusOf(child) != 0;
    children_.clear();
    return failed;
  }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

TEST(RunsAtOnce, TwoHundredOnOneHostAllSucceed) {
  for (const bool emptyMenu : {false, true}) {
    SCOPED_TRACE(emptyMenu ? "an empty menu" : "no menu");
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersA));
    if (emptyMenu) dir.write("EXTPROT.MNU", "");

    Runs runs;
    for (int i = 0; i < 200; ++i) runs.add(dir.path());

    EXPECT_EQ(runs.failures(), 0);
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
    EXPECT_FALSE(dir.exists("EXTPROT.MNU"));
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

  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Runs runs;
    for (int i = 0; i < 5; ++i) {
      runs.add(a.path());
      runs.add(b.path());
    }
    EXPECT_EQ(runs.failures(), 0);
    const std::string bulletin = shared.read("PROTOCOL.BBS");
    EXPECT_TRUE(bulletin == bulletinA || bulletin == bulletinB)
        << bulletin.size() << " bytes, neither host's bulletin";
  }
}

TEST(RunsAtOnce, RunWaitingAtTheKeyPromptHoldsNoLock) {
  // An empty user file stops the run with "Overflow" once every file is
  // closed; at a terminal it then waits for a key.
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", "");
  testing::Pty pty;
  testing::PtyRun waiting(pty, dir.path());
  ASSERT_TRUE(waiting.waitForKeyWait()) << pty.output();

  const auto started = std::chrono::steady_clock::now();
  const auto run = runKestam(dir.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(reports(run.output, "Overflow")) << run.output;

  EXPECT_TRUE(waiting.running());
  pty.type("x");
  EXPECT_EQ(waiting.waitForExit(5s), 1);
}

TEST(RunsAtOnce, SecondRunWaitsForTheSettingsLockAndThenRuns) {
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  // Another run holds the host.
  const int held = ::open((dir / "KESTAM.CFG").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  Runs runs;
  runs.add(dir.path());
  runs.open();
  const pid_t run = runs.children().front();
  // Only time shows that the run does not go on: proving that something
  // does not happen needs some wait.
  std::this_thread::sleep_for(1s);
  int status = 0;
  EXPECT_EQ(waitpid(run, &status, WNOHANG), 0) << "it did not wait";
  EXPECT_FALSE(dir.exists("PROTOCOL.BBS"));
  const auto released = std::chrono::steady_clock::now();
  ::close(held);

  EXPECT_EQ(runs.failures(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
  EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
}

TEST(RunsAtOnce, RunWaitsForTheBulletinLockBeforeItCutsTheBulletin) {
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  dir.write("PROTOCOL.BBS", "another host's bulletin, being written\r\n");
  // Another host's run is writing it.
  const int held = ::open((dir / "PROTOCOL.BBS").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  Runs runs;
  runs.add(dir.path());
  runs.open();
  // As above: only time shows that it waits.
  std::this_thread::sleep_for(1s);
  int status = 0;
  EXPECT_EQ(waitpid(runs.children().front(), &status, WNOHANG), 0) << "it did not wait";
  EXPECT_EQ(dir.read("PROTOCOL.BBS"), "another host's bulletin, being written\r\n");
  ::close(held);

  EXPECT_EQ(runs.failures(), 0);
  EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
}

// --- what is opened how -------------------------------------------------------------

TEST(OpenModes, FilesThatAreOnlyReadAreNeverOpenedForWriting) {
  const char* const strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersB));
  dir.write("EXTPROT.MNU", "Q Quill,QUILL.EXE\r\nF Fern,FERN.EXE\r\nT Tarn,TARN.EXE\r\n");
  const std::string log = dir / "openat.log";

  // Under an emulator strace follows the emulator, whose calls for its
  // program carry the program's open flags to the kernel.
  std::vector<std::string> command = {"strace", "-f", "-qq", "-e", "trace=openat,open,creat", "-o", log};
  for (const std::string& word : testing::targetCommand(testing::kestamBinaryFor())) command.push_back(word);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    testing::detachInto(dir.path().c_str());
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(strace, argv.data());
    _exit(127);
  }
  const int status = exitStatusOf(child);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (status != 0 && lines.empty()) GTEST_SKIP() << "strace cannot trace here (status " << status << ")";
  ASSERT_EQ(status, 0);
  ASSERT_EQ(dir.read("PROTOCOL.BBS").size(), 497u + 143u * 10u);

  for (const std::string name : {"KESTAM.CFG", "EXTPROT.MNU", "USERS.DAT"}) {
    SCOPED_TRACE(name);
    int opens = 0;
    for (const std::string& line : lines) {
      if (line.find('"' + name + '"') == std::string::npos) continue;
      ++opens;
      EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
      EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
      EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
    }
    // The menu twice: probed, then read.
    EXPECT_GE(opens, 1);
  }
}

}  // namespace
}  // namespace kestam
