#include "run/run_settings.h"

#include "run/run_file.h"
#include "run/text_line_reader.h"

namespace kestam {

namespace {
// The settings file must exist, so every failure to open it that is not a
// refusal of access reads as a missing file. Sharing conflicts are
// "Permission denied" through the rows every phase shares.
constexpr FaultMessages kSettingsFaults = {
    .notFound = RunErrorKind::fileNotFound,
    .pathNotFound = RunErrorKind::fileNotFound,
    .badName = RunErrorKind::fileNotFound,
    .accessDenied = RunErrorKind::pathFileAccessError,
    .noDirectoryEntry = RunErrorKind::fileNotFound,
    .noHandle = RunErrorKind::fileNotFound,
};
}  // namespace

RunSettings readRunSettings(FileSystem& files) {
  TextLineReader reader(
      RunFile::open(files, kSettingsFileName, OpenMode::readOnly, kSettingsFaults));
  reader.readLine();  // the host's own line; the others are counted from it
  RunSettings settings;
  settings.userDir = reader.readLine();
  settings.menuDir = reader.readLine();
  settings.bulletinBase = reader.readLine();
  reader.close();
  return settings;
}

}  // namespace kestam
