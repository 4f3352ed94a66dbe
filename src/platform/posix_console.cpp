#include "platform/posix_console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

namespace kestam {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kResetAttributes = "\x1b[0m";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kClearAndHome = "\x1b[2J\x1b[H";
constexpr std::string_view kRestoreScreen = "\x1b[0m\x1b[?25h";

// Output that cannot be written is lost; the run goes on, as the DOS
// console never failed. Async-signal-safe, so the rescue handler uses it.
void writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void writeAll(int fd, std::string_view bytes) {
  if (fd >= 0) writeAll(fd, bytes.data(), bytes.size());
}

// What the rescue handler needs while a key wait holds the terminal.
struct KeyWaitRescue {
  termios found;
  int screenFd;
};
KeyWaitRescue rescue;

const int kEndingSignals[] = {SIGTERM, SIGHUP};

extern "C" void restoreTerminalAndDie(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &rescue.found);
  if (rescue.screenFd >= 0)
    writeAll(rescue.screenFd, kRestoreScreen.data(), kRestoreScreen.size());
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  // Still blocked here; delivered, and fatal, when the handler returns.
  ::raise(signal);
}

// The terminal in key-wait mode for the life of the object, and the
// handlers that put it back if the process is ended meanwhile.
class KeyWaitMode {
 public:
  KeyWaitMode(const termios& found, int screenFd) {
    rescue.found = found;
    rescue.screenFd = screenFd;
    struct sigaction handler {};
    handler.sa_handler = restoreTerminalAndDie;
    sigemptyset(&handler.sa_mask);
    for (int signal : kEndingSignals) sigaddset(&handler.sa_mask, signal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &handler, &earlier_[i]);

    termios raw = found;
    // ISIG off makes Ctrl-C, Ctrl-\ and Ctrl-Z keys; IXON off does the
    // same for Ctrl-S and Ctrl-Q, which would otherwise never arrive.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH discards the type-ahead and switches in one call, so no
    // key typed earlier can slip in between, nor be echoed.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }

  ~KeyWaitMode() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &rescue.found);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &earlier_[i], nullptr);
  }

  KeyWaitMode(const KeyWaitMode&) = delete;
  KeyWaitMode& operator=(const KeyWaitMode&) = delete;

 private:
  struct sigaction earlier_[std::size(kEndingSignals)];
};

void ignoreSignal(int signal, struct sigaction& earlier) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(signal, &ignore, &earlier);
}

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

struct PosixConsole::Saved {
  struct sigaction pipe;
};

PosixConsole::PosixConsole()
    : saved_(new Saved),
      stdinIsConsole_(::isatty(STDIN_FILENO) == 1),
      stdoutIsConsole_(::isatty(STDOUT_FILENO) == 1),
      screenFd_(STDOUT_FILENO) {
  ignoreSignal(SIGPIPE, saved_->pipe);
  if (!stdoutIsConsole_) {
    screenFd_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ownsScreenFd_ = screenFd_ >= 0;
  }
}

PosixConsole::~PosixConsole() {
  std::string restore;
  if (screenColoured_) restore += kResetAttributes;
  if (cursorHidden_) restore += kShowCursor;
  writeAll(screenFd_, restore);
  if (ownsScreenFd_) ::close(screenFd_);
  ::sigaction(SIGPIPE, &saved_->pipe, nullptr);
  delete saved_;
}

void PosixConsole::clearScreen() {
  if (screenFd_ < 0) return;
  std::string control;
  if (!cursorHidden_) control += kHideCursor;
  // The erase fills the screen with the background selected here.
  control += ansiColours(foreground_, background_);
  control += kClearAndHome;
  cursorHidden_ = true;
  screenColoured_ = true;
  writeAll(screenFd_, control);
}

void PosixConsole::setColour(int foreground, int background) {
  foreground_ = foreground;
  background_ = background;
}

void PosixConsole::writeLine(std::string_view text) {
  std::string line;
  if (stdoutIsConsole_) {
    line = ansiColours(foreground_, background_);
    screenColoured_ = true;
  }
  line += text;
  // CR and LF both, so that the cursor reaches column 1 whether or not the
  // terminal adds a CR to a bare LF.
  line += "\r\n";
  writeAll(STDOUT_FILENO, line);
}

void PosixConsole::writeText(std::string_view text) {
  std::string plain;
  if (stdoutIsConsole_) plain = kResetAttributes;
  plain += text;
  writeAll(STDOUT_FILENO, plain);
}

void PosixConsole::writeDiagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeAll(STDERR_FILENO, text);
}

bool PosixConsole::isInteractive() const { return stdinIsConsole_ && stdoutIsConsole_; }

void PosixConsole::pause() {
  timespec left{0, 200'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PosixConsole::waitForKey() {
  termios found{};
  if (!stdinIsConsole_ || ::tcgetattr(STDIN_FILENO, &found) != 0) return;
  // The rescue shows the cursor wherever the screen control went.
  KeyWaitMode mode(found, cursorHidden_ || screenColoured_ ? screenFd_ : -1);
  char key = 0;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

struct BreakKeysOff::Saved {
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTSTP};
  struct sigaction earlier[std::size(kSignals)];
};

BreakKeysOff::BreakKeysOff() : saved_(new Saved) {
  for (size_t i = 0; i < std::size(Saved::kSignals); ++i)
    ignoreSignal(Saved::kSignals[i], saved_->earlier[i]);
}

BreakKeysOff::~BreakKeysOff() {
  for (size_t i = 0; i < std::size(Saved::kSignals); ++i)
    ::sigaction(Saved::kSignals[i], &saved_->earlier[i], nullptr);
  delete saved_;
}

}  // namespace kestam
