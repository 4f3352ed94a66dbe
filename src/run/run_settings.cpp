#include "run/run_settings.h"

#include "run/run_file.h"
#include "run/text_line_reader.h"

namespace kestam {

RunSettings readRunSettings(FileSystem& files) {
  TextLineReader reader(
      RunFile::open(files, kSettingsFileName, OpenMode::readOnly, kTextFileFaults));
  reader.readLine();  // the host's own line; the others are counted from it
  RunSettings settings;
  settings.userDir = reader.readLine();
  settings.menuDir = reader.readLine();
  settings.bulletinBase = reader.readLine();
  reader.close();
  return settings;
}

}  // namespace kestam
