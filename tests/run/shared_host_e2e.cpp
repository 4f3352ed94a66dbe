// SPDX-License-Identifier: MIT
#include "shared_host_e2e.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "chart_layout.h"

namespace kestam::shared_host {
namespace {

layout::Row zeroRow() { return {"", "     0", "   0.00", 0}; }

// With 40 % the largest share, the scale lands below 40/37: the largest
// bar is 37 columns, and 20 % gives 18.5000008, an 18-column bar.
layout::Row rowOf(const std::string& count, const std::string& share, int bar) {
  return {"", count, share, bar};
}
const layout::Row kTwoOfFive = rowOf("     2", "  40.00", 37);
const layout::Row kOneOfFive = rowOf("     1", "  20.00", 18);

}  // namespace

// The counts follow kUsersA: row 6 is Zmodem with two of the five users, and rows 0, 2 and 4 take
// the other three, one each.
std::string chartA() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[0] = rows[2] = rows[4] = kOneOfFive;
  rows[6] = kTwoOfFive;
  return layout::bulletin(layout::builtInRows(rows), layout::signOff());
}

std::string chartB() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[1] = rows[2] = rows[6] = kOneOfFive;
  // builtInRows gets just the seven built-in rows; the menu's row is appended after it, which is
  // why its name is set by hand.
  rows = layout::builtInRows(rows);
  rows.push_back(kTwoOfFive);
  rows.back().displayName = " Quill      ";
  return layout::bulletin(rows, layout::signOff());
}

std::string settings(const std::string& userDir, const std::string& menuDir,
                     const std::string& bulletinBase) {
  return "Shared host\r\n" + userDir + "\r\n" + menuDir + "\r\n" + bulletinBase + "\r\n";
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps CR LF and control bytes exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed ASSERT returns from this function only, so the calling test runs on unless it checks
// for a fatal failure. Giving a directory to another user needs root.
void setDirectory(const std::string& path, mode_t mode, uid_t user, gid_t group) {
  ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void layHost(const std::string& path) {
  fs::create_directories(path + "/DATA");
  fs::create_directory(path + "/NEWS");
  writeFile(path + "/KESTAM.CFG", settings("DATA/", "DATA/", "NEWS/PROTOCOL"));
  writeFile(path + "/DATA/USERS.DAT", tools::userRecords(kUsersA));
  writeFile(path + "/NEWS/PROTOCOL.BBS", "an earlier bulletin\r\n");
}

posix::Fd openDirectory(const std::string& path) {
  return posix::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// valid() is tested before each read, so a failed openat gives an empty string. A read that
// returns 0 or -1 ends the loop, and what was read up to then is returned.
std::string readAt(int directory, const char* name) {
  const posix::Fd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; file.valid() && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace kestam::shared_host
