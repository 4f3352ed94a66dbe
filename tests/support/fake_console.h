// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"

namespace kestam::testing {

/// A Console that records what the run does with it, as one event string
/// per call: "clear 7/0", "colour 14/0", "line <text>", "text <text>",
/// "diagnostic <line>", "pause", "wait".
class FakeConsole final : public Console {
 public:
  explicit FakeConsole(bool interactive = false) : interactive_(interactive) {}

  void clearScreen() override { events.push_back("clear " + colours()); }
  void setColour(int foreground, int background) override {
    foreground_ = foreground;
    background_ = background;
    events.push_back("colour " + colours());
  }
  void writeLine(std::string_view text) override { events.push_back("line " + std::string(text)); }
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
  std::string colours() const {
    return std::to_string(foreground_) + "/" + std::to_string(background_);
  }
  bool interactive_;
  int foreground_ = 7;
  int background_ = 0;
};

}  // namespace kestam::testing
