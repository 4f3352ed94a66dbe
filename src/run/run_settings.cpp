#include "run/run_settings.h"

#include <utility>

#include "run/text_line_reader.h"

namespace kestam {

RunFile openSettingsFile(FileSystem& files) {
  RunFile file = RunPath::locate(files, kSettingsFileName, kTextFileFaults)
                     .open(OpenMode::readTrusted, kTextFileFaults);
  file.lock();
  return file;
}

namespace {

// What the sysop is told when the file ends after `linesRead` lines.
std::string tooFewLines(int linesRead, bool bareLineFeeds) {
  std::string detail = kSettingsFileName;
  detail += ": ";
  detail += linesRead == 0 ? "no line" : std::to_string(linesRead) + (linesRead == 1 ? " line" : " lines");
  detail += ", 4 needed";
  // An editor's bare line feeds make the whole file one line.
  if (bareLineFeeds) detail += " (its lines end in bare line feeds; the host's files end them with CR LF)";
  return detail;
}

}  // namespace

RunSettings readRunSettings(RunFile& settingsFile) {
  TextLineReader reader(settingsFile);
  int linesRead = 0;
  bool bareLineFeeds = false;
  // Called once per line, so that each read has a location of its own.
  // A value is kept one byte past the longest path: however long the line,
  // the path it starts is then still too long, a bad name.
  const auto next = [&](std::size_t keep = kLongestPath + 1,
                        SourceLocation where = SourceLocation::current()) {
    if (reader.atEnd(where))
      throw RunError(RunErrorKind::inputPastEndOfFile, tooFewLines(linesRead, bareLineFeeds), where);
    TextLine line = reader.readLine(keep, where);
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
