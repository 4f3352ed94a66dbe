// SPDX-License-Identifier: MIT
// The settings reader and its line reader on any settings file, against a
// plain reading of the line rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/run_error.h"
#include "fuzz_check.h"
#include "memory_file_system.h"
#include "run/settings_file.h"

using kestam::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kestam::testing::MemoryFileSystem files;
  files.addFile(kestam::kSettingsFileName, bytes);

  std::optional<kestam::RunSettings> settings;
  std::optional<kestam::RunErrorKind> error;
  try {
    kestam::RunFile file = kestam::openSettingsFile(files);
    settings = kestam::readRunSettings(file);
    file.close(kestam::Place::settingsRead);
  } catch (const kestam::RunError& failure) {
    error = failure.kind();
  }

  kestam::fuzz::ReferenceLines reference(bytes);
  // Past the end readLine keeps returning nothing, so the last element alone tells whether there
  // were four lines: "a\rb\rc\r" fills three and leaves lines[3] empty.
  std::optional<std::string> lines[4];
  for (auto& line : lines) line = reference.readLine();

  if (!lines[3]) {
    // An empty error compares unequal to any kind, so a short file that was read without a
    // RunError fails here too.
    check(error == kestam::RunErrorKind::inputPastEndOfFile,
          "a file of fewer than four lines gives Input past end of file");
  } else {
    check(settings.has_value(), "a file of four lines is read");
    // Kept one byte past the longest path.
    constexpr std::size_t kKept = kestam::kLongestPath + 1;
    check(settings->userDir == lines[1]->substr(0, kKept), "userDir is line 2");
    check(settings->menuDir == lines[2]->substr(0, kKept), "menuDir is line 3");
    check(settings->bulletinBase == lines[3]->substr(0, kKept), "bulletinBase is line 4");
  }
  check(files.contents(kestam::kSettingsFileName) == bytes, "the settings file is never written");
  // Holds for refused files too, where an exception may have skipped the close() above; file has
  // left its scope by now either way.
  check(files.openCount() == 0, "the settings file is closed");
  check(files.mostOpenAtOnce() <= 1, "one file at a time");
  return 0;
}
