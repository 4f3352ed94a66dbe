// SPDX-License-Identifier: MIT
// Files that a run only reads: none is created where it is missing, none
// is opened for writing, and an empty menu is deleted through the
// directory the walk opened, as strace shows it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

// --- nothing is created that is only read -------------------------------------------------

TEST(NothingCreated, MissingMenuInADirectoryTheRunCannotWrite) {
  // The run must be an ordinary user's, whom a directory's mode refuses.
  const int user = testing::canSwitchUser() ? kNobody : -1;
  HostDir dir;
  fs::create_directory(dir / "MENUS");
  dir.write("KESTAM.CFG", settings("", "MENUS/", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  if (user >= 0) {
    dir.giveTo(kNobody);  // MENUS stays root's
  } else {
    fs::permissions(dir / "MENUS", static_cast<fs::perms>(0555));
  }

  const auto run = runKestam(dir.path(), user);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
  EXPECT_TRUE(fs::is_empty(dir / "MENUS"));
}

TEST(NothingCreated, MissingUserFile) {
  const struct {
    const char* line;  // line 2 of the settings
    const char* path;  // the user file it names
  } cases[] = {{"DATA/", "DATA/USERS.DAT"}, {"data", "dataUSERS.DAT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HostDir dir;
    fs::create_directory(dir / "DATA");
    dir.write("KESTAM.CFG", settings(c.line, "", "PROTOCOL"));
    dir.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
    const auto before = snapshot(dir.path());

    const auto run = runKestam(dir.path());

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;
    EXPECT_EQ(run.errors,
              std::string("kestam: ") + c.path + ": does not exist, so there is no user record\n");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// --- what is opened how, as strace shows it --------------------------------------------------

struct Trace {
  int status = -1;
  std::vector<std::string> lines;
};

/// The system calls `calls` (as strace's -e trace= takes them) of a run of
/// the built kestam in `dir`, one line each; nothing if strace is missing
/// or may not trace here.
std::optional<Trace> traced(const std::string& dir, const char* calls) {
  const std::string strace = testing::onPath("strace");
  if (strace.empty()) return std::nullopt;
  const HostDir logs;
  const std::string log = logs / "trace.log";
  const char* const binary = testing::kestamBinaryFor();
  const pid_t child = ::fork();
  if (child == 0) {
    testing::detachInto(dir.c_str());
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(strace.c_str(), "strace", "-qq", "-e", (std::string("trace=") + calls).c_str(), "-o",
            log.c_str(), binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  Trace trace;
  trace.status = exitStatusOf(child, 2min);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) trace.lines.push_back(line);
  if (trace.lines.empty()) return std::nullopt;
  return trace;
}

/// One traced call: its name, its first argument, the name it was given
/// in quotes if any, and its result.
struct Call {
  std::string name;
  std::string first;
  std::string quoted;
  long result = -1;
};

Call parse(const std::string& line) {
  Call call;
  const std::size_t open = line.find('(');
  call.name = line.substr(0, open);
  const std::size_t end = line.find_first_of(",)", open);
  call.first = line.substr(open + 1, end - open - 1);
  const std::size_t quote = line.find('"');
  if (quote != std::string::npos)
    call.quoted = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
  const std::size_t equals = line.rfind(" = ");
  if (equals != std::string::npos) call.result = std::strtol(line.c_str() + equals + 3, nullptr, 0);
  return call;
}

struct OnlyRead {
  const char* what;
  std::function<void(const HostDir&)> plant;
  int exitStatus;
  const char* menuLeft;  // what the menu is afterwards, nullptr when gone
  bool usersLeft;
};

TEST(OpenModes, FilesThatAreOnlyReadAreNeverCreatedOrOpenedForWriting) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  const OnlyRead cases[] = {
      {"a menu with rows",
       [](const HostDir& d) {
         d.write("EXTPROT.MNU", "Q Quill,QUILL.EXE\r\n");
         d.write("USERS.DAT", tools::userRecords(kUsersB));
       },
       0, "Q Quill,QUILL.EXE\r\n", true},
      {"no menu", [](const HostDir& d) { d.write("USERS.DAT", tools::userRecords(kUsersA)); }, 0,
       nullptr, true},
      {"an empty menu",
       [](const HostDir& d) {
         d.write("EXTPROT.MNU", "");
         d.write("USERS.DAT", tools::userRecords(kUsersA));
       },
       0, nullptr, true},
      {"no user file", nullptr, 1, nullptr, false},
  };
  for (const OnlyRead& c : cases) {
    SCOPED_TRACE(c.what);
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    if (c.plant) c.plant(dir);

    const auto trace = traced(dir.path(), "openat,open,creat");
    if (!trace) GTEST_SKIP() << "strace is missing or may not trace here";
    EXPECT_EQ(trace->status, c.exitStatus);
    EXPECT_EQ(dir.exists("EXTPROT.MNU"), c.menuLeft != nullptr);
    if (c.menuLeft) {
      EXPECT_EQ(dir.read("EXTPROT.MNU"), c.menuLeft);
    }
    EXPECT_EQ(dir.exists("USERS.DAT"), c.usersLeft);

    for (const std::string name : {"KESTAM.CFG", "EXTPROT.MNU", "USERS.DAT"}) {
      SCOPED_TRACE(name);
      int opens = 0;
      for (const std::string& line : trace->lines) {
        if (line.find('"' + name + '"') == std::string::npos) continue;
        ++opens;
        EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
      }
      // Every name is walked to, at least.
      EXPECT_GE(opens, 1);
    }
  }
}

TEST(OpenModes, EmptyMenuIsDeletedThroughTheDirectoryItsWalkOpened) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  HostDir dir;
  fs::create_directory(dir / "MENUS");
  dir.write("KESTAM.CFG", settings("", "MENUS/", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  dir.write("MENUS/EXTPROT.MNU", "");

  const auto trace = traced(dir.path(), "openat,open,close,unlinkat,unlink,fcntl,dup,dup2,dup3");
  if (!trace) GTEST_SKIP() << "strace is missing or may not trace here";
  ASSERT_EQ(trace->status, 0);
  EXPECT_FALSE(dir.exists("MENUS/EXTPROT.MNU"));

  const std::vector<std::string>& lines = trace->lines;
  std::vector<Call> calls;
  for (const std::string& line : lines) calls.push_back(parse(line));
  const auto deletion = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return (call.name == "unlinkat" || call.name == "unlink") && call.quoted == "EXTPROT.MNU";
  });
  ASSERT_NE(deletion, calls.end());
  const std::size_t deleted = static_cast<std::size_t>(deletion - calls.begin());
  ASSERT_EQ(deletion->name, "unlinkat") << lines[deleted];
  EXPECT_EQ(deletion->result, 0) << lines[deleted];
  const std::string directory = deletion->first;
  const auto makes = [&](std::size_t i, const std::string& fd) {
    const Call& call = calls[i];
    const bool making = call.name == "openat" || call.name == "open" ||
                        call.name.starts_with("dup") ||
                        (call.name == "fcntl" && lines[i].find("F_DUPFD") != std::string::npos);
    return making && std::to_string(call.result) == fd;
  };
  const auto closedBetween = [&](std::size_t from, const std::string& fd) {
    for (std::size_t i = from + 1; i < deleted; ++i)
      if (calls[i].name == "close" && calls[i].first == fd) return true;
    return false;
  };

  // The descriptor it deletes in is the walk's, of the menu's directory...
  std::optional<std::size_t> made;
  for (std::size_t i = deleted; i-- > 0 && !made;)
    if (makes(i, directory)) made = i;
  ASSERT_TRUE(made) << "descriptor " << directory << " was never made";
  EXPECT_EQ(calls[*made].name, "openat") << lines[*made];
  EXPECT_EQ(calls[*made].quoted, "MENUS") << lines[*made];
  EXPECT_NE(lines[*made].find("O_PATH"), std::string::npos) << lines[*made];
  // O_DIRECTORY too, or an automount point there would not mount.
  EXPECT_NE(lines[*made].find("O_DIRECTORY"), std::string::npos) << lines[*made];
  EXPECT_FALSE(closedBetween(*made, directory));
  // ...on which the probe was opened, for reading, and is still open.
  std::optional<std::size_t> probe;
  for (std::size_t i = *made + 1; i < deleted; ++i)
    if (calls[i].name == "openat" && calls[i].first == directory &&
        calls[i].quoted == "EXTPROT.MNU" && lines[i].find("O_PATH") == std::string::npos)
      probe = i;
  ASSERT_TRUE(probe) << "no probe opened on descriptor " << directory;
  EXPECT_NE(lines[*probe].find("O_RDONLY"), std::string::npos) << lines[*probe];
  EXPECT_FALSE(closedBetween(*probe, std::to_string(calls[*probe].result)))
      << "the probe was closed first";
}

}  // namespace
}  // namespace kestam::shared_host
