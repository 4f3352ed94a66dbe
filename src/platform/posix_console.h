#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace kestam {

/// The SGR sequence that selects IBM palette colours on an ANSI terminal:
/// plain attributes, foreground 0-7 as 30-37 and 8-15 (the bright forms)
/// as 90-97, background 0-7 as 40-47. IBM orders the palette blue, green,
/// cyan, red where SGR has red, green, yellow, blue; brown (6) is SGR
/// yellow. Out-of-range numbers keep only the bits an attribute byte holds
/// (foreground 0-15, background 0-7).
std::string ansiColours(int foreground, int background);

/// The console on a POSIX terminal, driven with ANSI (ECMA-48) sequences.
/// Standard input or output counts as the console when it is a terminal.
/// With standard output redirected, lines go there without any escape
/// sequence, and the clearing and cursor hiding go to the controlling
/// terminal if one can be opened. Destruction resets the attributes and
/// shows the cursor again, after a good run and a failed one alike; the
/// screen keeps its colours. While it lives, SIGPIPE is ignored so that a
/// closed standard output only loses the text and never kills the run.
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
  bool isInteractive() const override;
  /// 200 ms.
  void pause() override;
  /// Reads one byte from standard input in non-canonical mode, without
  /// echo, signal keys or flow control, after discarding type-ahead; the
  /// terminal's settings are put back as found, also when SIGTERM or SIGHUP
  /// ends the process during the wait. End of input or a read error ends
  /// the wait too. Returns at once when standard input is no terminal.
  void waitForKey() override;

 private:
  struct Saved;
  Saved* saved_;         // dispositions put back on destruction
  bool stdinIsConsole_;
  bool stdoutIsConsole_;
  int screenFd_;         // where screen control goes: stdout, /dev/tty or -1
  bool ownsScreenFd_ = false;
  bool screenColoured_ = false;  // SGR colours have been sent to screenFd_
  bool cursorHidden_ = false;
  int foreground_ = 7;
  int background_ = 0;
};

/// Break keys off for the life of the object: SIGINT, SIGQUIT and SIGTSTP
/// are ignored, and their earlier dispositions are put back on destruction.
class BreakKeysOff {
 public:
  BreakKeysOff();
  ~BreakKeysOff();
  BreakKeysOff(const BreakKeysOff&) = delete;
  BreakKeysOff& operator=(const BreakKeysOff&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace kestam
