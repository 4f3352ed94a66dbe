#pragma once

#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace kestam {

/// Signal dispositions changed for the life of an owner and put back, in
/// reverse order, when it goes.
class SignalDispositions;
/// The handlers' own stack, for the life of an owner.
class AlternateSignalStack;

/// The console on a POSIX terminal, driven with ANSI (ECMA-48) sequences.
/// Standard input or output counts as the console when it is a terminal.
/// The screen is controlled only when the process owns it: standard output
/// is a terminal and, when the console is made, the process is in that
/// terminal's foreground process group. Otherwise (redirected, or a run in
/// the background) there is no screen control at all: the lines go out as
/// plain text, without any escape sequence, and the terminal is never
/// opened by name.
///
/// While it lives: SIGPIPE is ignored, so that a closed standard output
/// only loses the text; SIGTTOU and SIGTTIN are ignored, so that a run in
/// a background process group is never stopped by them (its writes go out
/// even with TOSTOP set); and every other signal that can be caught and
/// whose default action ends the process (SIGTERM, SIGHUP, SIGSEGV,
/// SIGBUS, SIGTRAP, SIGSYS, the real-time signals, ...) is caught unless
/// it was ignored when the console was made (nohup, cron), all but the
/// break keys and SIGXFSZ, which SignalsIgnored(signalsTheRunIgnores())
/// holds off. The handler, async-signal-safe and on a stack of its own, puts
/// back the terminal settings if a key wait has changed them and the
/// process is in the foreground, resets the attributes and shows the
/// cursor if any colour or cursor control has been sent, then ends the
/// process by the same signal, default action. Destruction resets the
/// attributes and shows the cursor again as far as they were changed,
/// after a good run and a failed one alike (the screen keeps its colours),
/// then puts every disposition back.
class PosixConsole final : public Console {
 public:
  PosixConsole();
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  void clearScreen() override;
  void setColour(int foreground, int background) override;
  void writeLine(std::string_view text) override;
  void writeText(std::string_view text) override;
  void writeDiagnostic(std::string_view line) override;
  /// Both handles are terminals and the process is in the terminal's
  /// foreground process group, asked anew at each call: a run in the
  /// background shows no prompt and does not wait.
  bool isInteractive() const override;
  /// 200 ms.
  void pause() override;
  /// Reads one byte from standard input in non-canonical mode, without
  /// echo, signal keys or flow control, after discarding type-ahead, and
  /// puts the settings found back afterwards. Returns at once when
  /// standard input is no terminal or the process is not in its
  /// foreground process group; the terminal's settings are only ever
  /// changed from the foreground. A stop and continue (SIGSTOP, SIGCONT)
  /// during the wait sets its mode again if the process is back in the
  /// foreground, as a shell puts its own settings back meanwhile. End of
  /// input or a read error ends the wait too, a read from the background
  /// (EIO) among them.
  void waitForKey() override;

 private:
  std::unique_ptr<AlternateSignalStack> altStack_;  // outlives the handlers
  std::unique_ptr<SignalDispositions> signals_;
  bool stdinIsConsole_;
  bool stdoutIsConsole_;
  bool ownsScreen_;
  bool screenColoured_ = false;  // SGR colours have been sent
  bool cursorHidden_ = false;
  int foreground_ = 7;
  int background_ = 0;
};

/// Signals ignored for the life of the object, their earlier dispositions
/// put back on destruction.
class SignalsIgnored {
 public:
  explicit SignalsIgnored(const std::vector<int>& signals);
  ~SignalsIgnored();
  SignalsIgnored(const SignalsIgnored&) = delete;
  SignalsIgnored& operator=(const SignalsIgnored&) = delete;

 private:
  std::unique_ptr<SignalDispositions> signals_;
};

/// What a run ignores: the break keys (SIGINT, SIGQUIT, SIGTSTP), which do
/// not interrupt it, and SIGXFSZ, so that a write beyond the file-size
/// limit fails with EFBIG, which the file layer reports, instead of ending
/// the process.
std::vector<int> signalsTheRunIgnores();

}  // namespace kestam
