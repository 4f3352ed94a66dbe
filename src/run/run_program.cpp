#include "run/run_program.h"

#include <string>
#include <utility>

#include "bulletin/bulletin_writer.h"
#include "protocols/protocol_menu.h"
#include "protocols/protocol_table.h"
#include "run/run_settings.h"
#include "tally/shares.h"
#include "tally/user_file_scan.h"

namespace kestam {

const char* const kNoticeLine =
    "Charts the users' default file-transfer protocols as a bulletin.";

namespace {

constexpr int kLightGrey = 7, kBlack = 0, kYellow = 14, kCyan = 3;

void showBanner(Console& console) {
  console.setColour(kLightGrey, kBlack);
  console.clearScreen();
  console.setColour(kYellow, kBlack);
  console.writeLine("Wendlemoorquistaven v1.0");
  console.setColour(kCyan, kBlack);
  console.writeLine(kNoticeLine);
}

// Each phase opens and closes its own file. The settings file alone stays
// open, locked, until the last phase is done, so that runs on one host
// never overlap; it is closed, and the lock released, before any report.
// The three paths are walked before any phase touches a file, so that a
// path the run must not use stops it while the host is as it was.
void runPhases(FileSystem& files) {
  RunFile settingsFile = openSettingsFile(files);
  const RunSettings settings = readRunSettings(settingsFile);
  RunPath menu = locateMenu(files, settings);
  RunPath userFile = locateUserFile(files, settings);
  RunPath bulletin = locateBulletin(files, settings);
  ProtocolTable table;
  addBuiltInProtocols(table);
  addMenuProtocols(std::move(menu), table);
  const UserFileTally users = scanUserFile(std::move(userFile), table);
  computeShares(table, users.recordCount, userFilePath(settings), users.missing);
  writeBulletin(std::move(bulletin), table);
  settingsFile.close();
}

}  // namespace

void reportRunError(Console& console, const RunError& error) {
  console.writeDiagnostic("kestam: " + error.detail());
  std::string line = "\r\n";
  line += error.message();
  line += " in module KESTAM10 at address ";
  line += error.location();
  line += "\r\n";
  console.writeText(line);
  if (console.isInteractive()) {
    console.writeText("\r\nHit any key to return to system");
    console.pause();
    console.waitForKey();
    console.writeText("\r\n");
  }
}

int runProgram(Console& console, FileSystem& files) {
  showBanner(console);
  try {
    runPhases(files);
  } catch (const RunError& error) {
    reportRunError(console, error);
    // A failed run must not look like a good one to cron or a script.
    return 1;
  }
  return 0;
}

}  // namespace kestam
