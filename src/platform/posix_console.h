#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace kestam {

/// The console on a POSIX terminal, driven with ANSI (ECMA-48) sequences.
/// Standard input or output counts as the console when it is a terminal.
/// Destruction shows the cursor again and resets the attributes, after a
/// good run and a failed one alike; the screen keeps its colours.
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
  bool isInteractive() const override;
  void pause() override;
  void waitForKey() override;

 private:
  bool stdinIsConsole_;
  bool stdoutIsConsole_;
  int screenFd_;         // where screen control goes: stdout, /dev/tty or -1
  bool ownsScreenFd_ = false;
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
