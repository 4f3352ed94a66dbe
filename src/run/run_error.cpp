#include "run/run_error.h"

#include <array>
#include <cstdio>

namespace kestam {

std::string_view runErrorMessage(RunErrorKind kind) {
  switch (kind) {
#define KESTAM_MESSAGE(name, number, message) \
  case RunErrorKind::name:                    \
    return message;
    KESTAM_RUN_ERRORS(KESTAM_MESSAGE)
#undef KESTAM_MESSAGE
  }
  return "Device I/O error";  // not reached: every kind has its row
}

namespace {
// Every source file that raises a RunError, by its path below src/. A file
// that raises must be listed, so that its locations differ from all others;
// a test checks that every raiser has a number. New files go at the end, so that the numbers of the
// others stay as they were.
constexpr std::array<std::string_view, 10> kRaisingFiles = {
    "run/run_file.cpp",
    "run/run_settings.cpp",
    "run/text_line_reader.cpp",
    "protocols/protocol_menu.cpp",
    "tally/user_file_scan.cpp",
    "tally/shares.cpp",
    "bulletin/bulletin_writer.cpp",
    "bulletin/number_mask.cpp",
    "protocols/protocol_table.cpp",
    "run/run_program.cpp",
};
}  // namespace

std::uint16_t sourceFileNumber(std::string_view fileName) {
  for (std::size_t i = 0; i < kRaisingFiles.size(); ++i) {
    std::string_view listed = kRaisingFiles[i];
    if (fileName.size() >= listed.size() &&
        fileName.substr(fileName.size() - listed.size()) == listed &&
        (fileName.size() == listed.size() ||
         fileName[fileName.size() - listed.size() - 1] == '/')) {
      return static_cast<std::uint16_t>(i + 1);
    }
  }
  return 0;
}

std::string RunError::location() const {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X",
                static_cast<unsigned>(sourceFileNumber(where_.file)),
                static_cast<unsigned>(where_.line & 0xFFFFu));
  return text;
}

}  // namespace kestam
