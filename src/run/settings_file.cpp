// SPDX-License-Identifier: MIT
#include "run/settings_file.h"

#include <utility>

#include "core/text_line_reader.h"

namespace kestam {

RunFile openSettingsFile(FileSystem& files) {
  return RunPath::locate(files, kSettingsFileName, Place::settingsWalk)
      .open(OpenMode::readTrusted, Place::settingsOpen);
}

namespace {

// What the sysop is told when the file ends after `linesRead` lines.
std::string tooFewLines(int linesRead, bool bareLineFeeds) {
  std::string detail = kSettingsFileName;
  detail += ": ";
  detail += linesRead == 0 ? "no line"
                           : std::to_string(linesRead) + (linesRead == 1 ? " line" : " lines");
  detail += ", 4 needed";
  // An editor's bare line feeds make the whole file one line.
  if (bareLineFeeds)
    detail += " (its lines end in bare line feeds; the host's files end them with CR LF)";
  return detail;
}

}  // namespace

RunSettings readRunSettings(RunFile& settingsFile) {
  TextLineReader reader(settingsFile, Place::settingsRead);
  int linesRead = 0;
  bool bareLineFeeds = false;
  // A value is kept one byte past the longest path: however long the line,
  // the path it starts is then still too long, a bad name.
  const auto next = [&](std::size_t keep = kLongestPath + 1) {
    if (reader.atEnd()) {
      throw RunError(RunErrorKind::inputPastEndOfFile, tooFewLines(linesRead, bareLineFeeds),
                     Place::settingsLines);
    }
    TextLine line = reader.readLine(keep);
    ++linesRead;
    bareLineFeeds = bareLineFeeds || line.heldLineFeed;
    return std::move(line.text);
  };
  next(0);  // the host's own line; the others are counted from it
  RunSettings settings;
  settings.userDir = next();
  settings.menuDir = next();
  settings.bulletinBase = next();
  return settings;
}

}  // namespace kestam
