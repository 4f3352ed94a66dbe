// SPDX-License-Identifier: MIT
// What a fatal signal finds to put back on the terminal: after a stack
// overflow, while the screen's first sequence is still being written, and
// once the console has put the screen back itself.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host_dir.h"
#include "platform/posix_console.h"
#include "platform/posix_fd.h"
#include "pty_run.h"
#include "spawn.h"

namespace kestam {
namespace {

using namespace std::chrono_literals;
using testing::HostDir;
using testing::Pty;
using testing::PtyRun;
using testing::PtyRunOptions;

constexpr std::string_view kClear = "\x1b[2J";
constexpr std::string_view kRestoreScreen = "\x1b[0m\x1b[?25h";

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// A run whose stack overflows ends by SIGSEGV, whose handler runs on a
// stack of its own and puts the terminal back. The run is made to
// overflow by its stack limit alone: the least limit under which it gets
// as far as clearing the screen leaves too little room for the batch of a
// directory's listing, which the settings' name spelt in another case
// then needs. Where the stack starts moves from run to run by as much as
// that batch, so each limit is tried a few times, and every run that
// clears the screen and then overflows must have put it back.
TEST(ConsoleRescue, AStackOverflowPutsTheTerminalBack) {
  KESTAM_SKIP_UNDER_EMULATOR("the emulator gives the program a stack of its own making");
  if (testing::kAddressSanitized)
    GTEST_SKIP() << "the sanitizer takes SIGSEGV for its own report, and its frames are larger";
  HostDir host;
  host.write("kestam.cfg", "x\r\n\r\n\r\nPROTOCOL\r\n");
  for (rlim_t kib = 8; kib <= 256; kib += 4) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      SCOPED_TRACE(std::to_string(kib) + " KiB of stack, attempt " + std::to_string(attempt));
      Pty pty;
      PtyRunOptions options;
      options.stdinPath = "/dev/null";  // so that no key is waited for
      options.stackLimit = kib * 1024;
      PtyRun run(pty, host.path(), options);
      const int status = run.waitForExit(60s);
      const std::string out = testing::withoutEmulatorNotes(pty.output());
      if (out.find(kClear) == std::string::npos) {
        ASSERT_EQ(status, 128 + SIGSEGV) << "neither overflowed nor cleared the screen: " << out;
        continue;
      }
      if (status != 128 + SIGSEGV) continue;  // the listing fitted this time
      EXPECT_GT(out.rfind(kRestoreScreen), out.find(kClear)) << out;
      EXPECT_TRUE(out.ends_with(kRestoreScreen)) << out;
      return;
    }
  }
  FAIL() << "no stack limit up to 256 KiB let the run clear the screen and then overflow";
}

// The number /proc/PID/syscall shows for a task asleep in a write.
bool sleepsInWrite(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_write;
}

// The screen counts as the run's from before its first sequence goes
// out: a signal that comes while that write waits for the terminal finds
// a screen to put back. Staged by a terminal whose output nobody has read,
// full before the run starts; the system-call seam does not see the
// console's writes, which go straight to the terminal.
TEST(ConsoleRescue, ASignalDuringTheFirstWriteToTheScreenPutsItBack) {
  KESTAM_SKIP_UNDER_EMULATOR("/proc shows the emulator's system calls, not the program's");
  HostDir host;
  Pty pty;
  {
    // Filled through a description of its own: the run's stays blocking.
    const posix::Fd filler(::open(::ttyname(pty.slave()), O_WRONLY | O_NONBLOCK | O_NOCTTY));
    ASSERT_TRUE(filler.valid());
    // The terminal moves what it holds on between its buffers in the
    // background, which makes room again: full once it stays full.
    const std::string page(1024, 'x');
    bool room = true;
    while (room) {
      while (::write(filler.get(), page.data(), page.size()) > 0) {
      }
      while (::write(filler.get(), "x", 1) > 0) {
      }
      std::this_thread::sleep_for(50ms);
      room = ::write(filler.get(), "x", 1) > 0;
    }
  }
  PtyRunOptions options;
  options.stdinPath = "/dev/null";
  PtyRun run(pty, host.path(), options);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!sleepsInWrite(run.pid()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sleepsInWrite(run.pid())) << "the run never waited in its first write";

  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);

  EXPECT_EQ(run.waitForExit(30s), 128 + SIGTERM);
  const std::string& out = pty.output();
  const std::size_t written = out.find_first_not_of('x');
  ASSERT_NE(written, std::string::npos) << "the run wrote nothing";
  EXPECT_NE(out.find("\x1b[?25h", written), std::string::npos) << out.substr(written);
}

// Once the console has put the screen back, at its end, a signal finds
// nothing left to put back: the screen gets no second reset.
TEST(ConsoleRescue, ASignalAfterTheConsoleIsGoneWritesNothingMore) {
  Pty pty;
  const int status = testing::statusInChild([&] {
    const int null = ::open("/dev/null", O_RDONLY);
    if (::setsid() < 0 || ::ioctl(pty.slave(), TIOCSCTTY, 0) != 0 || null < 0 ||
        ::dup2(null, 0) < 0 || ::dup2(pty.slave(), 1) < 0)
      return 120;
    {
      PosixConsole console;
      console.clearScreen(7, 0);
      const ColouredLine line[] = {{14, 0, "the run"}};
      console.writeLines(line);
    }
    ::raise(SIGTERM);
    return 121;
  });
  pty.drain();
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_NE(pty.output().find(kClear), std::string::npos) << pty.output();
  EXPECT_EQ(count(pty.output(), kRestoreScreen), 1u) << pty.output();
}

}  // namespace
}  // namespace kestam
