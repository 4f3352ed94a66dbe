// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"

namespace kestam::testing {

/// A Console that records what the run does with it, as one event string
/// per call: "clear 7/0", "lines 14/0 <text> | 3/0 <text>" (each line's
/// colours and text), "text <text>", "diagnostic <line>", "pause", "wait".
class FakeConsole final : public Console {
 public:
  explicit FakeConsole(bool interactive = false) : interactive_(interactive) {}

  void clearScreen(int foreground, int background) override {
    events.push_back("clear " + colours(foreground, background));
  }
  void writeLines(std::span<const ColouredLine> lines) override {
    std::string event = "lines";
    for (const ColouredLine& line : lines) {
      if (&line != lines.data()) event += " |";
      event += " " + colours(line.foreground, line.background) + " " + std::string(line.text);
    }
    events.push_back(event);
  }
  void writeText(std::string_view text) override {
    events.push_back("text " + std::string(text));
    plainText += text;
  }
  void writeDiagnostic(std::string_view line) override {
    events.push_back("diagnostic " + std::string(line));
    diagnostics.emplace_back(line);
  }
  bool isInteractive() const override { return interactive_; }
  void pause() override { events.push_back("pause"); }
  void waitForKey() override { events.push_back("wait"); }

  std::vector<std::string> events;
  std::string plainText;                 // everything writeText was given, in order
  std::vector<std::string> diagnostics;  // every writeDiagnostic line

 private:
  static std::string colours(int foreground, int background) {
    return std::to_string(foreground) + "/" + std::to_string(background);
  }
  bool interactive_;
};

}  // namespace kestam::testing
