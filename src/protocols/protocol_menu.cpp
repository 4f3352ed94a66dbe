#include "protocols/protocol_menu.h"

#include <cstdint>

#include "run/run_error.h"
#include "run/run_file.h"
#include "run/text_line_reader.h"

namespace kestam {

namespace {

constexpr std::size_t kLongestName = 11;
constexpr std::size_t kDisplayWidth = 12;

// The probe and the creation of a missing menu. The probe creates a file
// that is not there, so "not found" can only mean it vanished under the
// probe, which is a failed probe like any other.
constexpr FaultMessages kProbeMessages = {
    .notFound = RunErrorKind::pathFileAccessError,
    .pathNotFound = RunErrorKind::pathNotFound,
    .badName = RunErrorKind::badFileName,
    .accessDenied = RunErrorKind::pathFileAccessError,
    .noDirectoryEntry = RunErrorKind::tooManyFiles,
    .noHandle = RunErrorKind::pathFileAccessError,
};

// The delete of an empty menu differs in one row: a file the probe just
// had open but that the delete cannot find by name (hidden or system on
// the host) is "File not found".
constexpr FaultMessages kDeleteMessages = {
    .notFound = RunErrorKind::fileNotFound,
    .pathNotFound = kProbeMessages.pathNotFound,
    .badName = kProbeMessages.badName,
    .accessDenied = kProbeMessages.accessDenied,
    .noDirectoryEntry = kProbeMessages.noDirectoryEntry,
    .noHandle = kProbeMessages.noHandle,
};

/// Opens the menu for reading and writing, creating it empty when it is
/// missing and falling back to reading alone when it may not be written;
/// `readOnly` tells which. Nothing is ever written through it.
RunFile openForProbe(FileSystem& files, const std::string& path, bool& readOnly) {
  try {
    return RunFile(files, files.open(path, OpenMode::readWrite), kProbeMessages);
  } catch (const FileFailure& failure) {
    if (failure.fault == FileFault::notFound) {
      createEmptyFile(files, path, kProbeMessages);
      return RunFile::open(files, path, OpenMode::readWrite, kProbeMessages);
    }
    // A read-only medium refuses writing only, as a read-only file does,
    // and the probe never writes: both are read, as the user file is.
    if (failure.fault == FileFault::accessDenied ||
        failure.fault == FileFault::writeProtected) {
      readOnly = true;
      return RunFile::open(files, path, OpenMode::readOnly, kProbeMessages);
    }
    raiseFileFault(failure.fault, kProbeMessages);
  }
}

}  // namespace

MenuRow menuLineToRow(std::string_view line) {
  if (line.size() < 2) throw RunError(RunErrorKind::illegalFunctionCall);
  // Position 2 is skipped whatever it holds, so a comma there ends nothing.
  const std::string_view rest = line.substr(2);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos || comma > kLongestName) {
    throw RunError(RunErrorKind::illegalFunctionCall);
  }
  MenuRow row;
  row.keyCode = static_cast<unsigned char>(line[0]);
  // A blank, the name, then blanks out to the fixed width.
  row.displayName.assign(kDisplayWidth, ' ');
  rest.copy(row.displayName.data() + 1, comma);
  return row;
}

void addMenuProtocols(FileSystem& files, const RunSettings& settings,
                      ProtocolTable& table) {
  const std::string path = settings.menuDir + kMenuFileName;
  bool readOnly = false;
  RunFile probe = openForProbe(files, path, readOnly);
  const std::int64_t size = probe.size();
  probe.close();

  if (size == 0) {
    // The host never deletes a read-only file. POSIX would let the
    // directory's permissions decide instead, so the refusal is made here,
    // on the evidence of the probe, rather than left to unlink.
    if (readOnly) throw RunError(RunErrorKind::pathFileAccessError);
    deleteFile(files, path, kDeleteMessages);
    return;
  }

  TextLineReader reader(RunFile::open(files, path, OpenMode::readOnly, kTextFileFaults));
  // Rows past the table's capacity have nowhere to go, so the lines that
  // would give them are left unread rather than parsed and refused.
  while (table.size() < ProtocolTable::capacity && !reader.atEnd()) {
    const MenuRow row = menuLineToRow(reader.readLine());
    table.append(row.keyCode, row.displayName);
  }
  reader.close();
}

}  // namespace kestam
