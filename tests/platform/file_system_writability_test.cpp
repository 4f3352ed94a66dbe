// SPDX-License-Identifier: MIT
// Whether the run may write a file, and may create one beside it, as the
// kernel judges it for the run's effective ids: through faccessat with
// AT_EACCESS, which a run whose real ids are not its effective ones needs,
// and through the permission bits where the kernel has no faccessat2.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "spawn.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::HostDir;
using testing::kNobody;
using testing::SystemCallHook;

const char* nameOf(Writability writability) {
  switch (writability) {
    case Writability::writable:
      return "writable";
    case Writability::readOnlyFile:
      return "read-only file";
    case Writability::readOnlyFileSystem:
      return "read-only file system";
  }
  return "?";
}

/// A file of `owner`, group `group` and `mode` at `name` in `host`.
void layFile(const HostDir& host, const std::string& name, uid_t owner, gid_t group, mode_t mode) {
  host.write(name, "");
  ASSERT_EQ(::chown((host / name).c_str(), owner, group), 0);
  ASSERT_EQ(::chmod((host / name).c_str(), mode), 0);
}

/// Writability of `name` in the working directory, by a file layer made
/// now, with faccessat failing with `error` (0: not failed).
Writability writabilityOf(const std::string& name, int error = 0) {
  PosixFileSystem files(Trust::kernel);
  ReadFile file = testing::openByPath(files, name);
  const SystemCallHook hook(
      [error](SystemCall call) { return call == SystemCall::faccessat ? error : 0; });
  return file.writability();
}

// A kernel without faccessat2 (ENOSYS), or one whose faccessat knows no
// AT_EMPTY_PATH (EINVAL), leaves the answer to the permission bits, for
// the owner, a group of the run's or others: the kernel's own answer,
// for root and for anyone else, where no ACL says more.
TEST(Writability, WithoutFaccessat2TheBitsGiveTheKernelsAnswer) {
  HostDir host;
  const testing::WorkingDirectory inHost(host.path());
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const bool root = me == 0;
  // Owner, group, mode; with root, as nobody too.
  struct Laid {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  std::vector<Laid> files = {
      {"OWN_RW", me, myGroup, 0644},
      {"OWN_RO", me, myGroup, 0444},
      // The owner's bits alone count for the owner.
      {"OWN_GROUP_OTHERS_W", me, myGroup, 0466},
  };
  if (root) {
    files.insert(files.end(), {
                                  {"NOBODYS_RW", kNobody, kNobody, 0644},
                                  {"NOBODYS_RO", kNobody, kNobody, 0444},
                                  {"NOBODYS_OWNER_RO", kNobody, 0, 0466},
                                  {"ROOTS_OTHERS_W", 0, 0, 0646},
                                  {"ROOTS_GROUP_NOBODY_W", 0, kNobody, 0664},
                                  // The group's bits alone count for the group.
                                  {"ROOTS_GROUP_NOBODY_OTHERS_W", 0, kNobody, 0646},
                              });
  }
  for (const Laid& laid : files) layFile(host, laid.name, laid.owner, laid.group, laid.mode);

  // The mismatches of one run, one line each.
  const auto mismatches = [&] {
    std::string found;
    for (const Laid& laid : files) {
      const Writability kernel = writabilityOf(laid.name);
      for (const int error : {ENOSYS, EINVAL}) {
        const Writability bits = writabilityOf(laid.name, error);
        if (bits != kernel)
          found += std::string(laid.name) + ": " + nameOf(bits) + " by the bits after " +
                   (error == ENOSYS ? "ENOSYS" : "EINVAL") + ", " + nameOf(kernel) +
                   " by the kernel\n";
      }
    }
    return found;
  };
  EXPECT_EQ(mismatches(), "") << (root ? "as root" : "as this user");
  if (!root) return;

  // As nobody, in a child: the lines come back through a pipe.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int status = testing::statusInChild([&] {
    ::close(ends[0]);
    if (!testing::becomeUser(kNobody)) return 2;
    const std::string found = mismatches();
    const bool written =
        ::write(ends[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    return written ? 0 : 3;
  });
  ::close(ends[1]);
  std::string found;
  char bytes[512];
  for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) > 0;)
    found.append(bytes, static_cast<std::size_t>(got));
  ::close(ends[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(found, "") << "as nobody";
}

// --- real ids that are not the effective ones -----------------------------------

/// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective
/// capabilities only, as a root run confined by its service may have them:
/// its real ids are root's, and the kernel's check by them would still
/// find the permitted ones.
bool dropEffectiveDacCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The kernel is asked for the run's effective ids (AT_EACCESS), which are
// what every open and create of the run is judged by: a run whose real
// user is another, or whose effective capabilities are fewer than its
// permitted ones, is told what it may do, not what its real ids may. Both
// for the file itself (whether an empty menu may be deleted) and for the
// bulletin's directory (whether a new file can be made there, else the
// bulletin is written in place). Not staged through the system-call seam:
// nothing changes during the run, whose ids are its own from start to
// end, so a child takes them for real.
TEST(Writability, IsJudgedForTheEffectiveIds) {
  KESTAM_SKIP_UNLESS_ROOT("to take other ids");
  const struct {
    const char* what;
    std::function<bool()> take;
    uid_t fileOwner;  // of FILE, 0644
    Writability expected;
    uid_t directoryOwner;  // of the bulletin's directory, 0755; the bulletin is root's, 0644
    bool inPlace;
  } cases[] = {
      {"the real user nobody, the effective root", [] { return ::setresuid(kNobody, 0, 0) == 0; },
       0, Writability::writable, 0, false},
      {"root without its effective DAC capabilities", dropEffectiveDacCapabilities, kNobody,
       Writability::readOnlyFile, kNobody, true},
  };
  // Without faccessat2 (an emulator that lacks it) the bits decide, and
  // they know nothing of capabilities.
  errno = 0;
  const bool kernelAnswers = ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, AT_EACCESS) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected == Writability::readOnlyFile && !kernelAnswers) {
      std::printf("skipped: no faccessat2 here (%s)\n", std::strerror(errno));
      continue;
    }
    HostDir host;
    layFile(host, "FILE", c.fileOwner, c.fileOwner, 0644);
    fs::create_directory(host / "NEWS");
    layFile(host, "NEWS/PROTOCOL.BBS", 0, 0, 0644);
    ASSERT_EQ(::chown((host / "NEWS").c_str(), c.directoryOwner, c.directoryOwner), 0);
    struct stat old {};
    ASSERT_EQ(::stat((host / "NEWS/PROTOCOL.BBS").c_str(), &old), 0);

    // 1: not as expected; 2: the ids could not be taken; 3: the replace failed.
    const int status = testing::statusInChild([&] {
      if (::chdir(host.path().c_str()) != 0 || !c.take()) return 2;
      if (writabilityOf("FILE") != c.expected) return 1;
      PosixFileSystem files(Trust::kernel);
      const auto failure = testing::failureOf([&] {
        PendingReplacement bulletin = testing::replaceByPath(files, "NEWS/PROTOCOL.BBS");
        bulletin.write(std::as_bytes(std::span("new", 3)));
        bulletin.commit();
      });
      if (failure) {
        std::fprintf(stderr, "the replace failed: %s\n", failure->reason.c_str());
        return 3;
      }
      return 0;
    });
    ASSERT_EQ(status, 0);
    struct stat now {};
    ASSERT_EQ(::stat((host / "NEWS/PROTOCOL.BBS").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
    EXPECT_EQ(host.read("NEWS/PROTOCOL.BBS"), "new");
  }
}

}  // namespace
}  // namespace kestam
