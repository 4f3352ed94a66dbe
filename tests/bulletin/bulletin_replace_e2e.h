// SPDX-License-Identifier: MIT
// What the tests of the binary replacing a bulletin share: the host and
// its two bulletins, runs of it under strace and their traces, and a file
// system of its own on a loop device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "chart_layout.h"
#include "host_dir.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam::bulletin_replace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::attributeOf;
using testing::banner;
using testing::exitStatusOf;
using testing::HostDir;
using testing::kNobody;

inline const std::string kBulletin = "PROTOCOL.BBS";
// How a new file's name begins where strace shows it.
inline const std::string kTemporaryArgument = "\"." + kBulletin + ".kestam-";
// How strace -y shows a descriptor of the new file: named, or unnamed.
inline const std::string kTemporaryPath = "/." + kBulletin + ".kestam-";
inline const std::string kUnnamedFile = ">(deleted)";
inline const std::string kStrace = testing::onPath("strace");

// --- the two bulletins ------------------------------------------------------------

// The new one: 200 users, no menu, so the seven built-in rows.
std::vector<std::int16_t> newUsers();

inline const std::string kNew =
    layout::bulletin(layout::builtInRows({{"", "     0", "   0.00", 0},
                                          {"", "    10", "   5.00", 4},
                                          {"", "    50", "  25.00", 23},
                                          {"", "    80", "  40.00", 37},
                                          {"", "    20", "  10.00", 9},
                                          {"", "     0", "   0.00", 0},
                                          {"", "    40", "  20.00", 18}}),
                     layout::signOff());

// The one there before: an earlier month's chart with a three-line menu,
// longer than the new one and different in every row.
std::vector<layout::Row> oldRows();
inline const std::string kOld = layout::bulletin(oldRows(), layout::signOff());

// How strace shows the end of the bulletin's write: its length.
inline const std::string kBulletinWriteEnd = ", " + std::to_string(kNew.size()) + ")";

/// "old", "new", or what else the bytes are, short enough for a failure.
std::string kindOf(const std::string& bytes);

// --- the host ---------------------------------------------------------------------

/// A host in a directory of root's (when run as root) with its settings,
/// the new month's users, no menu, and the old bulletin.
struct Host {
  HostDir dir;
  Host() : Host(std::string()) {}
  /// The host in a new directory under `base` (empty: the temporary
  /// directory).
  explicit Host(const std::string& base) : dir(base) {
    dir.write("KESTAM.CFG", "Replace test host\r\n\r\n\r\nPROTOCOL\r\n");
    dir.write("USERS.DAT", tools::userRecords(newUsers()));
    dir.write(kBulletin, kOld);
  }
  /// The old bulletin again, written over where it is: no run is writing
  /// it now.
  void restore() const { dir.write(kBulletin, kOld); }
  std::string bulletin() const { return dir.read(kBulletin); }
};

inline const std::set<std::string> kHostNames = {"KESTAM.CFG", "PROTOCOL.BBS", "USERS.DAT"};

/// The names below `dir`, relative to it.
std::set<std::string> namesIn(const std::string& dir);

/// Whether `name` is one a run gives its new file: the bulletin's name
/// after a dot, ".kestam-" and 16 hexadecimal digits.
bool isTemporary(const std::string& name);

std::string readFile(const std::string& path);

// --- starting runs ----------------------------------------------------------------

/// Starts kestam in `dir` as cron would, as `asUser` unless it is -1,
/// under strace with `straceArgs` before the binary when there are any;
/// standard output to `out`.
pid_t startRun(const std::string& dir, const std::vector<std::string>& straceArgs = {},
               int out = -1, int asUser = -1);

/// A run under strace with `straceArgs`, as `asUser` unless it is -1, to
/// its end.
testing::BinaryRun tracedRun(const std::string& dir, const std::vector<std::string>& straceArgs,
                             int asUser = -1);

/// One system call of a traced run: its name, which call of that name it
/// was (from 1), and the line strace gave for it.
struct TracedCall {
  std::string name;
  int ordinal;
  std::string line;
};

/// A run of `host` under strace: whether strace could trace it at all,
/// how it ended, and its calls.
struct Trace {
  bool traced = false;
  int exitStatus = -1;
  std::vector<TracedCall> calls;
};

inline const char* const kCannotTrace = "strace is not installed or cannot trace kestam here";
// Under qemu-user strace can trace only the emulator.
inline const char* const kStraceSeesTheEmulator =
    "strace would trace qemu, whose calls are its own and the host's for the program's";

/// The trace of a run of `host` with `inject` (strace arguments) as well,
/// as `asUser` unless it is -1. Each descriptor is shown with its path
/// (`3</tmp/host>`; an unnamed file's is followed by "(deleted)").
Trace traceOf(const Host& host, const std::vector<std::string>& inject = {}, int asUser = -1);

/// The one call in `calls` named `name` whose line holds every one of
/// `parts`; nullopt if there is none or more than one.
std::optional<TracedCall> findCall(const std::vector<TracedCall>& calls, const std::string& name,
                                   const std::vector<std::string>& parts);

/// The rename call's name in `calls`: renameat, renameat2 or rename.
std::string renameName(const std::vector<TracedCall>& calls);

std::string injection(const std::string& fault);

/// The strace arguments that refuse unnamed files, found in a clean
/// trace: the run then names its new file from the start.
std::vector<std::string> noUnnamedFiles(const std::vector<TracedCall>& calls);

/// How a run of `host` makes its new file: the strace arguments for it
/// (none for an unnamed file; noUnnamedFiles for a named one) and a trace
/// of a good run made with them, after `reset` has put the host back from
/// the clean run that found them. `trace.traced` is false where strace
/// cannot trace.
struct TracedWay {
  std::vector<std::string> args;
  Trace trace;
};
TracedWay tracedWay(const Host& host, bool named, const std::function<void()>& reset,
                    int asUser = -1);

// --- what the tests look at and set up -------------------------------------------

struct stat statOf(const std::string& path);
void own(const std::string& path, int user, int group, mode_t mode);

/// A file system of `type` in an image file of `mebibytes`, made with
/// `options` besides, loop-mounted; unmounted and removed when it goes.
/// Empty `why` once mounted, else why it is not.
struct LoopMount {
  std::string image, mount, why;
  // XFS needs 300 MB at least; the image is sparse.
  LoopMount(const std::string& type, const std::string& base, const std::string& options = "",
            unsigned mebibytes = 320)
      : image(base + ".img"), mount(base) {
    const std::string mkfs = "/usr/sbin/mkfs." + type;
    if (::access(mkfs.c_str(), X_OK) != 0) {
      why = mkfs + " is not installed";
      return;
    }
    fs::create_directory(mount);
    fs::resize_file((std::ofstream(image), image), std::uintmax_t{mebibytes} << 20);
    if (std::system((mkfs + " -q " + (type == "xfs" ? "-f " : "-F ") + options + " " + image +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
      why = mkfs + " failed";
    else if (!mountImage(image, mount, ""))
      why = "no loop device can be mounted here";
  }
  ~LoopMount() {
    if (why.empty()) {
      EXPECT_EQ(std::system(("umount " + mount).c_str()), 0) << "left mounted: " << mount;
    }
    std::error_code ignored;
    fs::remove(mount, ignored);
    fs::remove(image, ignored);
  }
  static bool mountImage(const std::string& image, const std::string& at,
                         const std::string& options) {
    return std::system(
               ("mount -o loop" + options + " " + image + " " + at + " 2>/dev/null").c_str()) == 0;
  }
};

/// Sets the inode flags `add` of `path` and clears `clear`; false if it
/// cannot.
bool changeFlags(const std::string& path, int add, int clear = 0);

}  // namespace kestam::bulletin_replace
