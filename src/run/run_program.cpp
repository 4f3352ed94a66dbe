// SPDX-License-Identifier: MIT
#include "run/run_program.h"

#include <string>
#include <utility>

#include "bulletin/bulletin_writer.h"
#include "core/run_warnings.h"
#include "kestam_version.h"
#include "protocols/protocol_menu.h"
#include "protocols/protocol_table.h"
#include "run/settings_file.h"
#include "tally/shares.h"
#include "tally/user_file_scan.h"

namespace kestam {

const char* const kNoticeLine = "Charts the users' default file-transfer protocols as a bulletin.";

namespace {

constexpr int kLightGrey = 7, kBlack = 0, kYellow = 14, kCyan = 3;

void showBanner(Console& console) {
  console.clearScreen(kLightGrey, kBlack);
  const ColouredLine banner[] = {{kYellow, kBlack, KESTAM_HEADING " v" KESTAM_VERSION},
                                 {kCyan, kBlack, kNoticeLine}};
  console.writeLines(banner);
}

// Each phase opens and closes its own file. Nothing is locked: runs on one
// host may overlap, since each replaces the bulletin whole, and a lock
// would let any reader of a host file hold every run up. The three paths
// are walked before any phase touches a file, so that a path the run must
// not use stops it while the host is as it was.
void runPhases(FileSystem& files, RunWarnings& warnings) {
  RunFile settingsFile = openSettingsFile(files);
  const RunSettings settings = readRunSettings(settingsFile);
  settingsFile.close(Place::settingsRead);
  RunPath menu = locateMenu(files, settings);
  RunPath userFile = locateUserFile(files, settings);
  RunPath bulletin = locateBulletin(files, settings);
  ProtocolTable table;
  addBuiltInProtocols(table);
  addMenuProtocols(std::move(menu), table, warnings);
  const UserFileTally users = scanUserFile(std::move(userFile), table);
  computeShares(table, users.recordCount, userFilePath(settings), users.missing);
  writeBulletin(std::move(bulletin), table);
}

}  // namespace

std::string diagnosticLine(std::string_view detail) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string line = "kestam: ";
  for (const char c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) {
      line += c;
      continue;
    }
    switch (byte) {
      case '\a':
        line += "\\a";
        break;
      case '\b':
        line += "\\b";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\v':
        line += "\\v";
        break;
      case '\f':
        line += "\\f";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
    }
  }
  return line;
}

void reportRunError(Console& console, const RunError& error) {
  console.writeDiagnostic(diagnosticLine(error.detail()));
  std::string line = "\r\n";
  line += error.message();
  line += " in module " KESTAM_MODULE " at address ";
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
  RunWarnings warnings;
  // Told once the run is over, good or failed: before the report, which
  // may wait for a key.
  const auto tellWarnings = [&] {
    for (const std::string& detail : warnings.details())
      console.writeDiagnostic(diagnosticLine(detail));
  };
  try {
    runPhases(files, warnings);
  } catch (const RunError& error) {
    tellWarnings();
    reportRunError(console, error);
    // A failed run must not look like a good one to cron or a script.
    return kExitFailed;
  }
  tellWarnings();
  return 0;
}

}  // namespace kestam
