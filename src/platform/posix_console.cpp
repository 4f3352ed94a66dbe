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
// process, but those held off for the whole run elsewhere: the break keys
// (SIGINT, SIGQUIT), SIGPIPE and SIGXFSZ. Made once, before any handler.
const std::vector<int>& endingSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> all = {SIGHUP,  SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
                            SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,   SIGVTALRM,
                            SIGPROF, SIGIO,   SIGSYS};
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
static_assert(std::atomic<bool>::is_always_lock_free &&
              std::atomic<KeyWait>::is_always_lock_free);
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

}  // namespace

// A stack for the signal handlers for the life of the object, unless the
// process has one already (a sanitizer's, say). Its memory is never touched
// unless a handler runs on it.
class AlternateSignalStack {
 public:
  AlternateSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t ours{};
    ours.ss_sp = memory_;
    ours.ss_size = sizeof memory_;
    installed_ = ::sigaltstack(&ours, nullptr) == 0;
  }
  ~AlternateSignalStack() {
    if (!installed_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  // One for the process: a second console finds the first one's in place.
  alignas(64) static inline char memory_[64 * 1024];
  bool installed_ = false;
};

class SignalDispositions {
 public:
  SignalDispositions() = default;
  ~SignalDispositions() {
    for (auto change = changed_.rbegin(); change != changed_.rend(); ++change)
      ::sigaction(change->signal, &change->earlier, nullptr);
  }
  SignalDispositions(const SignalDispositions&) = delete;
  SignalDispositions& operator=(const SignalDispositions&) = delete;

  void ignore(int signal) { set(signal, SIG_IGN); }

  void handle(int signal, void (*handler)(int)) { set(signal, handler); }

  // What nohup or cron left ignored stays ignored.
  void handleUnlessIgnored(int signal, void (*handler)(int)) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if (now.sa_handler != SIG_IGN) set(signal, handler);
  }

 private:
  void set(int signal, void (*handler)(int)) {
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    // None of our handlers runs inside another: each one blocks them all.
    sigemptyset(&wanted.sa_mask);
    for (int ending : endingSignals()) sigaddset(&wanted.sa_mask, ending);
    sigaddset(&wanted.sa_mask, SIGCONT);
    // On a stack of its own where there is one, so that even a stack that
    // has overflowed (SIGSEGV) gets the terminal back.
    wanted.sa_flags = SA_RESTART | SA_ONSTACK;
    changed_.push_back({signal, {}});
    ::sigaction(signal, &wanted, &changed_.back().earlier);
  }

  struct Change {
    int signal;
    struct sigaction earlier;
  };
  std::vector<Change> changed_;
};

namespace {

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
    resume_.handle(SIGCONT, resumeKeyWait);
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
  }

  KeyWaitMode(const KeyWaitMode&) = delete;
  KeyWaitMode& operator=(const KeyWaitMode&) = delete;

 private:
  SignalDispositions resume_;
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
    : altStack_(std::make_unique<AlternateSignalStack>()),
      signals_(std::make_unique<SignalDispositions>()),
      stdinIsConsole_(::isatty(STDIN_FILENO) == 1),
      stdoutIsConsole_(::isatty(STDOUT_FILENO) == 1),
      // A terminal that another job holds is not ours to clear or colour.
      ownsScreen_(stdoutIsConsole_ && ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp()) {
  for (int signal : {SIGPIPE, SIGTTOU, SIGTTIN}) signals_->ignore(signal);
  for (int signal : endingSignals()) signals_->handleUnlessIgnored(signal, putBackAndEnd);
}

PosixConsole::~PosixConsole() {
  // The clearing that hides the cursor sends colours too.
  if (cursorHidden_) writeAll(STDOUT_FILENO, kRestoreScreen);
  else if (screenColoured_) writeAll(STDOUT_FILENO, kResetAttributes);
  rescue.screenTouched = false;
}

void PosixConsole::clearScreen() {
  if (!ownsScreen_) return;
  std::string control;
  if (!cursorHidden_) control += kHideCursor;
  // The erase fills the screen with the background selected here.
  control += ansiColours(foreground_, background_);
  control += kClearAndHome;
  cursorHidden_ = true;
  screenColoured_ = true;
  rescue.screenTouched = true;
  writeAll(STDOUT_FILENO, control);
}

void PosixConsole::setColour(int foreground, int background) {
  foreground_ = foreground;
  background_ = background;
}

void PosixConsole::writeLine(std::string_view text) {
  std::string line;
  if (ownsScreen_) {
    line = ansiColours(foreground_, background_);
    screenColoured_ = true;
    rescue.screenTouched = true;
  }
  line += text;
  // CR and LF both, so that the cursor reaches column 1 whether or not the
  // terminal adds a CR to a bare LF.
  line += "\r\n";
  writeAll(STDOUT_FILENO, line);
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

SignalsIgnored::SignalsIgnored(const std::vector<int>& signals)
    : signals_(std::make_unique<SignalDispositions>()) {
  for (const int signal : signals) signals_->ignore(signal);
}

SignalsIgnored::~SignalsIgnored() = default;

std::vector<int> signalsTheRunIgnores() { return {SIGINT, SIGQUIT, SIGTSTP, SIGXFSZ}; }

}  // namespace kestam
