// SPDX-License-Identifier: MIT
// The replace in-process, with the kernel's answers changed through the
// system-call seam: a default ACL that grows or cannot be read, and a file
// system that has no room until what killed runs left is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/file_attributes.h"
#include "platform/posix_fd.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::HostDir;

/// For each call, the errno it is to fail with (0: made), given which call
/// of its name it is, from 1.
using FaultRule = std::function<int(SystemCall call, int ordinal)>;

/// Has `rule` decide every call of the file layer for as long as it lives,
/// and counts them.
class Faults {
 public:
  explicit Faults(FaultRule rule) : rule_(std::move(rule)) {}
  int made(SystemCall call) const {
    const auto found = count_.find(call);
    return found == count_.end() ? 0 : found->second;
  }

 private:
  FaultRule rule_;
  std::map<SystemCall, int> count_;
  testing::SystemCallHook hook_{[this](SystemCall call) { return rule_(call, ++count_[call]); }};
};

/// `call`'s `ordinal`-th call, and every one from there when `onward`,
/// fails with `error`.
FaultRule failing(SystemCall call, int ordinal, int error, bool onward = false) {
  return [=](SystemCall made, int nth) {
    return made == call && (nth == ordinal || (onward && nth > ordinal)) ? error : 0;
  };
}

/// `first`'s fault, or else `second`'s.
FaultRule either(FaultRule first, FaultRule second) {
  return [=](SystemCall call, int nth) {
    const int error = first(call, nth);
    return error != 0 ? error : second(call, nth);
  };
}

// The unnamed new file's create refused, as where the file system has no
// unnamed files. In the working directory, which the walk holds open
// already, it is the second openat, after the old bulletin's.
const FaultRule kNoUnnamedFiles = failing(SystemCall::openat, 2, EOPNOTSUPP);

std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

const std::string kBulletin = "NEW.BBS";
const std::string kWritten = "the new bulletin\r\n";

class ReplaceThroughTheSeam : public ::testing::Test {
 protected:
  /// The bulletin replaced with kWritten, the file layer's calls from its
  /// open to its close decided by `rule`; the failure, if any.
  std::optional<FileFailure> replace(const FaultRule& rule, std::optional<Faults>& faults) {
    Location at = files.locate(kBulletin);
    faults.emplace(rule);
    return testing::failureOf([&] {
      PendingReplacement file = files.beginReplace(at);
      file.write(bytesOf(kWritten));
      file.commit();
    });
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(host.path()))
      found.insert(entry.path().filename().string());
    return found;
  }

  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem files;
};

// --- the directory's default ACL -----------------------------------------------

// A bulletin made new gets the directory's default ACL, read whole even when
// it grows between the call that sizes it and the read; an error that
// remains fails the replace with its own reason, and nothing is made. (A
// file made named, 0600, needs the ACL given; an unnamed one has it from
// the kernel already.)
TEST_F(ReplaceThroughTheSeam, DefaultAclGrowsOrCannotBeRead) {
  const std::string setfacl = testing::onPath("setfacl");
  if (setfacl.empty() ||
      std::system((setfacl + " -d -m u:65534:rwx '" + host.path() + "'").c_str()) != 0)
    GTEST_SKIP() << "setfacl cannot give a default ACL here";
  // What any file made beside it with mode 0666 gets.
  std::string expected;
  {
    const posix::Fd like(
        ::open((host / "LIKE").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_EQ(readAttribute(like.get(), kAccessAcl, expected), 0);
  }
  fs::remove(host / "LIKE");
  const struct {
    const char* what;
    int ordinal;  // of the getxattr calls: 1 sizes the default ACL, 2 reads it
    int error;
    std::optional<FileFault> fault;
    const char* reason;
  } cases[] = {
      {"it grew between the size and the read", 2, ERANGE, std::nullopt, ""},
      {"it may not be read", 1, EACCES, FileFault::accessDenied, "Permission denied"},
      {"its read fails", 2, EIO, FileFault::deviceError, "Input/output error"},
  };
  for (const auto& c : cases)
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (named ? ", named from the start" : ", unnamed"));
      std::optional<Faults> faults;
      const FaultRule acl = failing(SystemCall::getxattr, c.ordinal, c.error);
      const auto failure = replace(named ? either(acl, kNoUnnamedFiles) : acl, faults);
      ASSERT_EQ(failure.has_value(), c.fault.has_value()) << (failure ? failure->reason : "");
      // A named file is a third openat, after the unnamed one's refused.
      EXPECT_EQ(faults->made(SystemCall::openat), named ? 3 : 2);
      if (failure) {
        EXPECT_EQ(failure->fault, *c.fault);
        EXPECT_EQ(failure->reason, c.reason);
        EXPECT_EQ(names(), (std::set<std::string>{}));
        continue;
      }
      faults.reset();
      EXPECT_EQ(host.read(kBulletin), kWritten);
      std::string given;
      const posix::Fd bulletin(::open((host / kBulletin).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(readAttribute(bulletin.get(), kAccessAcl, given), 0);
      EXPECT_EQ(given, expected);
      fs::remove(host / kBulletin);
    }
}

// --- no room -----------------------------------------------------------------------

// A step of the replace that finds no room (ENOSPC, or EDQUOT for a spent
// quota) has what killed runs left removed and is made once more: only once,
// and only when something was removed.
TEST_F(ReplaceThroughTheSeam, NoRoomRemovesWhatKilledRunsLeftAndTriesOnceMore) {
  const std::string left = "." + kBulletin + ".kestam-0123456789abcdef";
  const struct {
    const char* what;
    SystemCall call;
    int ordinal;  // of that call, from the open
    int error;
    bool onward;      // and every one of them after it
    bool leftBehind;  // a killed run's file is there to remove
    int made;         // calls of that name made in all
    std::optional<FileFault> fault;
  } cases[] = {
      // In the working directory, which the walk holds open already: 1
      // the old bulletin, 2 the new file; then 3 the file left, looked at,
      // and 4 the new file again.
      {"the create: no inode", SystemCall::openat, 2, ENOSPC, false, true, 4, std::nullopt},
      {"the write: no block", SystemCall::write, 1, ENOSPC, false, true, 2, std::nullopt},
      {"the write: the quota spent", SystemCall::write, 1, EDQUOT, false, true, 2, std::nullopt},
      {"the name: no room in the directory", SystemCall::linkat, 1, ENOSPC, false, true, 2,
       std::nullopt},
      {"the write, and again after the sweep", SystemCall::write, 1, ENOSPC, true, true, 2,
       FileFault::diskFull},
      {"the write, with nothing to remove", SystemCall::write, 1, ENOSPC, false, false, 1,
       FileFault::diskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.write(kBulletin, "the old bulletin\r\n");
    if (c.leftBehind) host.write(left, "what a killed run wrote");
    std::optional<Faults> faults;
    const auto failure = replace(failing(c.call, c.ordinal, c.error, c.onward), faults);
    EXPECT_EQ(faults->made(c.call), c.made);
    faults.reset();
    EXPECT_EQ(failure.has_value(), c.fault.has_value()) << (failure ? failure->reason : "");
    if (failure) {
      EXPECT_EQ(failure->fault, *c.fault);
    }
    EXPECT_EQ(host.read(kBulletin), c.fault ? "the old bulletin\r\n" : kWritten);
    EXPECT_EQ(names(), (std::set<std::string>{kBulletin}));
    fs::remove(host / kBulletin);
  }
}

// Where the file system took no lock, nothing but its name tells the run's
// own named file from one a dead run left: a write that finds no room has
// the dead run's removed and not the run's own, in a directory the run lists
// and, by the names it tries first, in one it may not list.
TEST_F(ReplaceThroughTheSeam, NoRoomAndNoLockKeepsTheRunsOwnNamedFile) {
  fs::create_directory(host / "SUB");
  // The second of the names a run of this user tries first: its user id,
  // then the slot, in 8 hex digits each.
  char secondName[17];
  std::snprintf(secondName, sizeof secondName, "%08x%08x", static_cast<unsigned>(::geteuid()), 1u);
  const struct {
    const char* what;
    std::string bulletin;
    std::string left;  // by a dead run
    FaultRule rule;
    int fcntls;                   // made in all
    std::set<std::string> names;  // in the bulletin's directory after
  } cases[] = {
      // 1 the old bulletin, 2 the unnamed create; the lock is the first
      // fcntl, the dead run's file's the second.
      {"a directory the run lists",
       kBulletin,
       "." + kBulletin + ".kestam-0123456789abcdef",
       either(kNoUnnamedFiles,
              either(failing(SystemCall::fcntl, 1, ENOLCK), failing(SystemCall::write, 1, ENOSPC))),
       2,
       {kBulletin, "SUB"}},
      // Its own directory: 1 its listing's open, refused, so that it is
      // kept as the walk found it (the first fcntl); 2 the old bulletin, 3
      // the unnamed create, 4 the create under the user's first name; the
      // lock is the second fcntl. A dead run had the second name.
      {"a directory the run may not list",
       "SUB/" + kBulletin,
       "SUB/." + kBulletin + ".kestam-" + secondName,
       either(failing(SystemCall::openat, 1, EACCES),
              either(failing(SystemCall::openat, 3, EOPNOTSUPP),
                     either(failing(SystemCall::fcntl, 2, ENOLCK),
                            failing(SystemCall::write, 1, ENOSPC)))),
       3,
       {kBulletin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.write(c.bulletin, "the old bulletin\r\n");
    host.write(c.left, "what a killed run wrote");
    const Location at = files.locate(c.bulletin);
    std::optional<Faults> faults(std::in_place, c.rule);
    const auto failure = testing::failureOf([&] {
      PendingReplacement file = files.beginReplace(at);
      file.write(bytesOf(kWritten));
      file.commit();
    });
    EXPECT_EQ(faults->made(SystemCall::fcntl), c.fcntls);
    EXPECT_EQ(faults->made(SystemCall::write), 2);
    faults.reset();
    EXPECT_FALSE(failure) << failure->reason;
    EXPECT_EQ(host.read(c.bulletin), kWritten);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(host / c.bulletin).parent_path()))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, c.names);
  }
}

}  // namespace
}  // namespace kestam
