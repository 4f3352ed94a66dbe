// SPDX-License-Identifier: MIT
// What takes a file's place between the walk that found it and the open
// that uses it, staged through the system-call seam at the very call: the
// open refuses what the walk would have refused, and a failure that is no
// refusal is reported as the system gave it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "pty_run.h"
#include "spawn.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::HostDir;
using testing::SystemCallHook;
using testing::Use;
using enum FileFault;

constexpr const char* kName = "FILE.BBS";

/// Something put at a name in place of what was there.
using Put = std::function<void(const std::string& path)>;

class OpenRace : public ::testing::Test {
 protected:
  /// The open of kName that a walk found a regular file at, with `atOpen`
  /// done just before the open's first openat and `atCheck` (if any) just
  /// before its first fstatat: what the open met.
  std::optional<FileFailure> openSwapped(FileSystem& files, Use use, const Put& atOpen,
                                         const Put& atCheck = nullptr) {
    host.write(kName, "an earlier bulletin\r\n");
    Location at = files.locate(kName);
    EXPECT_EQ(at.found, FileType::regular);
    bool opened = false, checked = false;
    std::optional<FileFailure> failure;
    {
      const SystemCallHook hook([&](SystemCall call) {
        if (call == SystemCall::openat && !opened) {
          opened = true;
          atOpen(host / kName);
        } else if (call == SystemCall::fstatat && opened && atCheck && !checked) {
          checked = true;
          atCheck(host / kName);
        }
        return 0;
      });
      failure = testing::failureOf([&] { testing::useAndClose(files, at, use); });
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(checked, atCheck != nullptr) << "no fstatat after the open to stage it at";
    return failure;
  }

  Put fifo() {
    return [](const std::string& path) {
      fs::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    };
  }
  Put socket() {
    return [this](const std::string& path) {
      fs::remove(path);
      sockets.emplace_back(path);
    };
  }
  /// An own link, which the walk would have followed, to a file beside it.
  Put link() {
    return [this](const std::string& path) {
      host.write("TARGET", "the link's target\r\n");
      fs::remove(path);
      fs::create_symlink("TARGET", path);
    };
  }
  Put regularFile() {
    return [](const std::string& path) {
      fs::remove(path);
      std::ofstream(path) << "a file again\r\n";
    };
  }

  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem files{Trust::kernel};
  std::list<testing::BoundSocket> sockets;
};

TEST_F(OpenRace, WhatTakesTheFilesPlaceAfterTheWalkIsRefusedOrReported) {
  const std::string becameLink = "became a symbolic link after its path was walked";
  const struct {
    const char* what;
    Use use;
    Put atOpen;
    Put atCheck;
    FileFault fault;
    std::string reason;
  } cases[] = {
      {"a link, to be read", Use::readOnly, link(), nullptr, accessDenied, becameLink},
      {"a link, to be replaced", Use::replace, link(), nullptr, accessDenied, becameLink},
      // Opened without blocking, a FIFO with no reader to write to and any
      // socket say ENXIO, which is no missing device here.
      {"a FIFO, to be replaced", Use::replace, fifo(), nullptr, accessDenied,
       "a FIFO, not a regular file"},
      {"a socket, to be read", Use::readOnly, socket(), nullptr, accessDenied,
       "a socket, not a regular file"},
      {"a socket, to be replaced", Use::replace, socket(), nullptr, accessDenied,
       "a socket, not a regular file"},
      // A FIFO opens for reading without blocking, and its fstat refuses it.
      {"a FIFO, to be read", Use::readOnly, fifo(), nullptr, accessDenied,
       "a FIFO, not a regular file"},
      // Gone again by the look after the failed open: the system's error.
      {"a link at the open, a file again after it", Use::readOnly, link(), regularFile(),
       pathNotFound, std::strerror(ELOOP)},
      {"a FIFO at the open, a link after it", Use::replace, fifo(), link(), unknownUnit,
       std::strerror(ENXIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = openSwapped(files, c.use, c.atOpen, c.atCheck);
    ASSERT_TRUE(failure) << "opened";
    EXPECT_EQ(failure->fault, c.fault) << failure->reason;
    EXPECT_EQ(failure->reason, c.reason);
    // Nothing made beside it, nothing written to what took its place.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(host.path()))
      names.insert(entry.path().filename().string());
    names.erase("TARGET");
    EXPECT_EQ(names, std::set<std::string>{kName});
    if (fs::is_regular_file(fs::symlink_status(host / "TARGET"))) {
      EXPECT_EQ(host.read("TARGET"), "the link's target\r\n");
    }
    fs::remove(host / "TARGET");
    fs::remove(host / kName);
  }
}

// A terminal that takes the file's place is opened all the same (a
// bulletin may be a character device), but it never becomes the run's
// controlling terminal, which would let its hang-up or its keys signal the
// run. Checked in a session leader with no terminal, as a run from cron
// is. A pseudo-terminal opens only through its own file system, so it is
// mounted over the name, in a mount namespace of the child's own that
// goes with it. Linux gives no open for writing only a controlling
// terminal, whatever its flags, so of the two only the read can show a
// missing O_NOCTTY; the bulletin's open is checked all the same.
TEST_F(OpenRace, ATerminalAtTheNameBecomesNoControllingTerminal) {
  KESTAM_SKIP_UNLESS_ROOT("to mount the terminal over the name");
  testing::Pty pty;
  const char* const terminal = ::ttyname(pty.slave());
  ASSERT_NE(terminal, nullptr);
  const Put terminalFile = [&](const std::string& path) {
    ASSERT_EQ(::mount(terminal, path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  };
  // 0: as it should be; 1: it became the controlling terminal; 2: the
  // open was not as the mode has it; 4: no namespace of its own.
  for (const Use mode : {Use::readOnly, Use::replace}) {
    SCOPED_TRACE(mode == Use::readOnly ? "read" : "replaced");
    const int status = testing::statusInChild([&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 4;
      if (::setsid() < 0) return 3;
      // Made in the new namespace: the walk's descriptors see its mounts.
      PosixFileSystem inNamespace(Trust::kernel);
      const auto failure = openSwapped(inNamespace, mode, terminalFile);
      if (::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0) return 1;
      // Only read files must be regular; a bulletin may be a device.
      const bool refused = failure && failure->fault == accessDenied &&
                           failure->reason == "a character device, not a regular file";
      return (mode == Use::readOnly ? refused : !failure) ? 0 : 2;
    });
    if (status == 4) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(status, 0);
  }
}

// Not staged here, as nothing can take the place of what they open: the
// open of a killed run's leftover goes through /proc to the very inode
// its O_PATH descriptor holds, already known to be a regular file.

}  // namespace
}  // namespace kestam
