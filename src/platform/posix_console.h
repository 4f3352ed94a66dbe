// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/console.h"

namespace kestam {

/// The console on a POSIX terminal, driven with ANSI (ECMA-48) sequences.
/// Standard output counts as the console when it is a terminal, and
/// standard input only when standard output is one too: it is read only
/// for the key wait, which needs both.
/// The screen is controlled only when the process owns it: standard output
/// is a terminal and, when the console is made, the process is in that
/// terminal's foreground process group. Otherwise (redirected, or a run in
/// the background) there is no screen control at all: the lines go out as
/// plain text, without any escape sequence, and the terminal is never
/// opened by name.
///
/// The run's console, one for the process: the signal dispositions it sets
/// hold for the rest of the process, and only the end of the process,
/// which undoes them anyway, takes them away. It sets them only when a
/// terminal is in play, so that a run under cron changes nothing; the run
/// holds SIGPIPE itself (signalsTheRunHolds).
/// When the console's standard input or output, or standard error, is a
/// terminal, SIGTTOU and SIGTTIN are ignored, so that a run in a background
/// process group is never stopped by them (its writes go out even with
/// TOSTOP set). When the console may change the terminal (its standard
/// input is a terminal, or the screen is ours), every other signal that can
/// be caught and whose default action ends the process (SIGTERM, SIGHUP,
/// SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, the real-time signals, ...) is caught
/// unless it was ignored when the console was made (nohup), all but those
/// the run holds (signalsTheRunHolds). The handler, async-signal-safe and
/// on a stack of its own, puts back the terminal settings if a key wait has
/// changed them and the process is in the foreground, resets the attributes
/// and shows the cursor if any colour or cursor control has been sent, then
/// ends the process by the same signal, default action. Destruction resets
/// the attributes and shows the cursor again as far as they were changed,
/// after a good run and a failed one alike (the screen keeps its colours).
class PosixConsole final : public Console {
 public:
  PosixConsole();
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  void clearScreen(int foreground, int background) override;
  void writeLines(std::span<const ColouredLine> lines) override;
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
  bool stdoutIsConsole_;
  bool stdinIsConsole_;
  bool ownsScreen_;
  bool screenColoured_ = false;  // SGR colours have been sent
  bool cursorHidden_ = false;
};

/// Holds (blocks) each of `signals` for the rest of the process, in one
/// call. One sent later stays pending and is never delivered, so it can
/// neither end nor stop the run, and a write that would raise it fails
/// with its error (EPIPE, EFBIG) instead. The end of the process drops
/// what is pending.
void holdSignals(std::span<const int> signals);

/// What a run holds: the break keys (SIGINT, SIGQUIT, SIGTSTP), which do
/// not interrupt it; SIGPIPE, so that a closed standard output only loses
/// the text; and SIGXFSZ, so that a write beyond the file-size limit
/// fails with EFBIG, which the file layer reports.
std::span<const int> signalsTheRunHolds();

}  // namespace kestam
