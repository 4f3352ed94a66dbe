// SPDX-License-Identifier: MIT
// What the tests of the binary on a shared host share: the hosts they lay
// out, the charts those hosts must give, and the words of root's refusals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host_dir.h"
#include "platform/posix_fd.h"
#include "refusal_texts.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam::shared_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exitStatusOf;
using testing::HostDir;
using testing::kNobody;
using testing::runKestam;
using testing::snapshot;

// --- the charts the hosts below must give -------------------------------------

/// Five users: two on Zmodem, one each on Xmodem, Ymodem and none.
inline const std::vector<std::int16_t> kUsersA = {'Z', 'X', 'Z', 'Y', 0};
std::string chartA();

/// Five users: two on the menu's Quill row, one each on Ascii, Xmodem and
/// Zmodem.
inline const std::vector<std::int16_t> kUsersB = {'Q', 'A', 'Q', 'X', 'Z'};
inline const char* const kMenuB = "Q Quill,QUILL.EXE\r\n";
std::string chartB();

std::string settings(const std::string& userDir, const std::string& menuDir,
                     const std::string& bulletinBase);

// --- what the rule says ---------------------------------------------------------

using namespace testing::refusals;
inline const std::string kOwnedByNobody = ownedBy(kNobody);
inline const auto refusal = testing::refusals::line;

// --- laying hosts out -----------------------------------------------------------

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void setDirectory(const std::string& path, mode_t mode, uid_t user = 0, gid_t group = 0);
/// A host at `path`: KESTAM.CFG with relative lines, DATA/ with the user
/// file (kUsersA) and no menu, NEWS/ with the bulletin of an earlier run.
void layHost(const std::string& path);

/// A host as a sysop lays it out, in a directory of its own so that what
/// lies above it can be set up too: BASE/HOST is laid out by layHost, and
/// BASE/ROOT, which only root may enter, holds what another user wants: a
/// secret, a user file, an empty menu (named as the host spells names). All
/// the runner's, 0755.
struct Site {
  HostDir top;
  // As the walk names them: from "/" through the real directories.
  std::string base = fs::canonical(top.path()).string();
  std::string dir = base + "/HOST";
  std::string data = dir + "/DATA";
  std::string news = dir + "/NEWS";
  std::string root = base + "/ROOT";
  /// Where the run starts.
  std::string runIn = dir;

  Site() {
    layHost(dir);
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    writeFile(root + "/secret", "root's secret, no comma\r\n");
    writeFile(root + "/file", tools::userRecords(std::vector<std::int16_t>{'Z', 'X', 0}));
    writeFile(root + "/extprot.mnu", "");
  }
  /// The host's settings, with these lines.
  void lines(const std::string& userDir, const std::string& menuDir,
             const std::string& bulletinBase) const {
    writeFile(dir + "/KESTAM.CFG", settings(userDir, menuDir, bulletinBase));
  }
  /// The host's settings point at the host laid out at `path`, absolutely.
  void pointAt(const std::string& path) const {
    lines(path + "/DATA/", path + "/DATA/", path + "/NEWS/PROTOCOL");
  }
};

posix::Fd openDirectory(const std::string& path);
std::string readAt(int directory, const char* name);

// Under qemu-user strace can trace only the emulator.
inline const char* const kStraceSeesTheEmulator =
    "strace would trace qemu, whose calls are its own and the host's for the program's";

}  // namespace kestam::shared_host
