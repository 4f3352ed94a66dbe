// SPDX-License-Identifier: MIT
#include "platform/posix_console.h"
#include "platform/posix_console_internal.h"
#include "platform/posix_fd.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

namespace kestam {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kResetAttributes = "\x1b[0m";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kClearAndHome = "\x1b[2J\x1b[H";
constexpr std::string_view kRestoreScreen = "\x1b[0m\x1b[?25h";

// Every signal that a handler may catch and whose default action ends the
// process, but those the run holds (signalsTheRunHolds). Made once, before
// any handler.
const std::vector<int>& endingSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> all = {SIGHUP,    SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                            SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,
                            SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
    all.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    all.push_back(SIGPWR);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) all.push_back(signal);
    return all;
  }();
  return signals;
}

// Safe in the signal handlers below: it is as async-signal-safe as the
// call it retries.
using posix::retryOnInterrupt;

// Output that cannot be written is lost and the run goes on: the screen
// is no place to report a failure of the screen. Async-signal-safe.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// With SIGTTOU ignored the system would let a background process change
// the settings under the job that owns the terminal, so every change asks
// this first.
bool inForeground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

void setTerminal(int when, const termios& settings) {
  retryOnInterrupt([&] { return ::tcsetattr(STDIN_FILENO, when, &settings); });
}

// What the signal handlers put back. The terminal settings are written
// before `keyWait` says they hold, and read only while it does.
enum class KeyWait { none, waiting, leaving };
struct Rescue {
  std::atomic<bool> screenTouched{false};
  std::atomic<KeyWait> keyWait{KeyWait::none};
  termios found{};
  termios waitMode{};
};
// Only lock-free atomics are safe to share with a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<KeyWait>::is_always_lock_free);
Rescue rescue;

extern "C" void putBackAndEnd(int signal) {
  if (rescue.keyWait != KeyWait::none && inForeground()) setTerminal(TCSANOW, rescue.found);
  if (rescue.screenTouched) writeAll(STDOUT_FILENO, kRestoreScreen);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(signal, &standard, nullptr);
  // Still blocked here; delivered, and fatal, when the handler returns.
  ::raise(signal);
}

// A shell puts its own settings back while a job is stopped; the wait
// needs its mode again to end with one key.
extern "C" void resumeKeyWait(int) {
  const int interrupted = errno;
  if (rescue.keyWait == KeyWait::waiting && inForeground()) setTerminal(TCSANOW, rescue.waitMode);
  errno = interrupted;
}

// Our handlers block every signal that has one, so that none runs inside
// another, and run on a stack of their own where there is one, so that
// even a stack that has overflowed (SIGSEGV) gets the terminal back.
struct sigaction dispositionOf(void (*handler)(int)) {
  struct sigaction wanted {};
  wanted.sa_handler = handler;
  sigemptyset(&wanted.sa_mask);
  for (int ending : endingSignals()) sigaddset(&wanted.sa_mask, ending);
  sigaddset(&wanted.sa_mask, SIGCONT);
  wanted.sa_flags = SA_RESTART | SA_ONSTACK;
  return wanted;
}

void setDisposition(int signal, void (*handler)(int)) {
  const struct sigaction wanted = dispositionOf(handler);
  ::sigaction(signal, &wanted, nullptr);
}

void ignore(int signal) {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(signal, &ignored, nullptr);
}

// What nohup left ignored stays ignored.
void handleUnlessIgnored(int signal, void (*handler)(int)) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  if (now.sa_handler != SIG_IGN) setDisposition(signal, handler);
}

// The handlers' own stack, unless the process has one already (a
// sanitizer's, say). Its memory is never touched unless a handler runs on
// it, and it is there for the rest of the process, as they are.
void useOwnSignalStack() {
  alignas(64) static char memory[64 * 1024];
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ours{};
  ours.ss_sp = memory;
  ours.ss_size = sizeof memory;
  ::sigaltstack(&ours, nullptr);
}

// The terminal in key-wait mode for the life of the object. The handlers
// know of it from before the first change to after the last.
class KeyWaitMode {
 public:
  explicit KeyWaitMode(const termios& found) {
    rescue.found = found;
    termios& raw = rescue.waitMode;
    raw = found;
    // ISIG off makes Ctrl-C, Ctrl-\ and Ctrl-Z keys; IXON off does the
    // same for Ctrl-S and Ctrl-Q, which would otherwise never arrive.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    rescue.keyWait = KeyWait::waiting;
    const struct sigaction resume = dispositionOf(resumeKeyWait);
    ::sigaction(SIGCONT, &resume, &earlierResume_);
    // TCSAFLUSH discards the type-ahead and switches in one call, so no
    // key typed earlier can slip in between, nor be echoed.
    setTerminal(TCSAFLUSH, raw);
  }

  ~KeyWaitMode() {
    // Leaving first, so that a SIGCONT now cannot bring the wait mode back.
    rescue.keyWait = KeyWait::leaving;
    // From the background the shell has put its settings back already.
    if (inForeground()) setTerminal(TCSANOW, rescue.found);
    rescue.keyWait = KeyWait::none;
    ::sigaction(SIGCONT, &earlierResume_, nullptr);
  }

  KeyWaitMode(const KeyWaitMode&) = delete;
  KeyWaitMode& operator=(const KeyWaitMode&) = delete;

 private:
  struct sigaction earlierResume_ {};
};

// SGR colour numbers in IBM palette order.
constexpr int kSgrOfIbm[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

std::string ansiColours(int foreground, int background) {
  foreground &= 15;
  background &= 7;
  const int fore = (foreground < 8 ? 30 : 90) + kSgrOfIbm[foreground & 7];
  const int back = 40 + kSgrOfIbm[background];
  std::string sequence(1, kEsc);
  sequence += "[0;" + std::to_string(fore) + ";" + std::to_string(back) + "m";
  return sequence;
}

PosixConsole::PosixConsole()
    : stdoutIsConsole_(::isatty(STDOUT_FILENO) == 1),
      // Standard input is read only for the key wait, which the screen
      // asks for: without a terminal there, it is never asked about.
      stdinIsConsole_(stdoutIsConsole_ && ::isatty(STDIN_FILENO) == 1),
      // A terminal that another job holds is not ours to clear or colour.
      ownsScreen_(stdoutIsConsole_ && ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp()) {
  if (!stdinIsConsole_ && !stdoutIsConsole_ && ::isatty(STDERR_FILENO) != 1) return;
  for (int signal : {SIGTTOU, SIGTTIN}) ignore(signal);
  // Only a key wait or the screen leaves the terminal in need of rescue.
  if (!stdinIsConsole_ && !ownsScreen_) return;
  useOwnSignalStack();
  for (int signal : endingSignals()) handleUnlessIgnored(signal, putBackAndEnd);
}

PosixConsole::~PosixConsole() {
  // The clearing that hides the cursor sends colours too.
  if (cursorHidden_)
    writeAll(STDOUT_FILENO, kRestoreScreen);
  else if (screenColoured_)
    writeAll(STDOUT_FILENO, kResetAttributes);
  rescue.screenTouched = false;
}

void PosixConsole::clearScreen(int foreground, int background) {
  if (!ownsScreen_) return;
  std::string control;
  if (!cursorHidden_) control += kHideCursor;
  // The erase fills the screen with the background selected here.
  control += ansiColours(foreground, background);
  control += kClearAndHome;
  cursorHidden_ = true;
  screenColoured_ = true;
  rescue.screenTouched = true;
  writeAll(STDOUT_FILENO, control);
}

void PosixConsole::writeLines(std::span<const ColouredLine> lines) {
  // Gathered on the stack and written whenever the buffer is full, so that
  // lines as wide as a screen's go out in one write and take no heap.
  char buffer[1024];
  std::size_t used = 0;
  const auto add = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (used == sizeof buffer) {
        writeAll(STDOUT_FILENO, {buffer, used});
        used = 0;
      }
      const std::size_t copied = bytes.copy(buffer + used, sizeof buffer - used);
      used += copied;
      bytes.remove_prefix(copied);
    }
  };
  for (const ColouredLine& line : lines) {
    if (ownsScreen_) {
      screenColoured_ = true;
      rescue.screenTouched = true;
      add(ansiColours(line.foreground, line.background));
    }
    add(line.text);
    // CR and LF both, so that the cursor reaches column 1 whether or not
    // the terminal adds a CR to a bare LF.
    add("\r\n");
  }
  if (used > 0) writeAll(STDOUT_FILENO, {buffer, used});
}

void PosixConsole::writeText(std::string_view text) {
  std::string plain;
  if (ownsScreen_) plain = kResetAttributes;
  plain += text;
  writeAll(STDOUT_FILENO, plain);
}

void PosixConsole::writeDiagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeAll(STDERR_FILENO, text);
}

bool PosixConsole::isInteractive() const {
  return stdinIsConsole_ && stdoutIsConsole_ && inForeground();
}

void PosixConsole::pause() {
  timespec left{0, 200'000'000};
  retryOnInterrupt([&] { return ::nanosleep(&left, &left); });
}

void PosixConsole::waitForKey() {
  termios found{};
  if (!stdinIsConsole_ || !inForeground() || ::tcgetattr(STDIN_FILENO, &found) != 0) return;
  KeyWaitMode mode(found);
  char key = 0;
  retryOnInterrupt([&] { return ::read(STDIN_FILENO, &key, 1); });
}

void holdSignals(std::span<const int> signals) {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : signals) sigaddset(&held, signal);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

std::span<const int> signalsTheRunHolds() {
  static constexpr int kHeld[] = {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ};
  return kHeld;
}

}  // namespace kestam
