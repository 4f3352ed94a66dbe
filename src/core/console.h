// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string_view>

namespace kestam {

/// A line of text and the colours it is shown in.
struct ColouredLine {
  int foreground;
  int background;
  std::string_view text;
};

/// The console of the run: an IBM PC text screen, or what stands in for it.
/// Colours are palette numbers, foreground 0 to 15 and background 0 to 7.
class Console {
 public:
  virtual ~Console() = default;

  /// Blanks the whole screen in these colours and homes the cursor.
  virtual void clearScreen(int foreground, int background) = 0;
  /// Writes each line in its colours and moves to the next row after it,
  /// all in one write; to a redirected standard output, each text and
  /// CR LF with no colour at all.
  virtual void writeLines(std::span<const ColouredLine> lines) = 0;
  /// Writes `text` plainly to standard output, in no colour of ours.
  virtual void writeText(std::string_view text) = 0;
  /// Writes `line` and a line feed to standard error, plainly: the one
  /// line that tells the sysop what failed and why.
  virtual void writeDiagnostic(std::string_view line) = 0;
  /// True when a key can be asked for: neither standard input nor standard
  /// output is redirected, and the run holds the console (on a terminal
  /// with job control, its foreground).
  virtual bool isInteractive() const = 0;
  /// The short fixed pause before the closing key wait.
  virtual void pause() = 0;
  /// Discards type-ahead, then waits for one key, not echoed; any key ends
  /// the wait, Ctrl-C included.
  virtual void waitForKey() = 0;
};

}  // namespace kestam
