// SPDX-License-Identifier: MIT
// The bulletin's replace on the real file system, its paths beside the
// common one staged through the system-call seam: a failure of what the
// new file is given, a file system without unnamed files, what another
// run does meanwhile to the new file's name or to a leftover, and
// attributes that are empty or grow while they are read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
using testing::attributeOf;
using testing::HostDir;
using testing::SystemCallHook;
using enum FileFault;

const std::string kBulletin = "PROTOCOL.BBS";
const std::string kOld = "the old bulletin\r\n";
const std::string kNew = "@X0Fthe new bulletin\r\n";

// --- attributes and ACLs as stored ---------------------------------------------

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

constexpr std::uint32_t kNoId = 0xffffffff;

/// An ACL as the kernel stores it: version 2, then each entry's tag,
/// permissions and id, little-endian.
std::string storedAcl(std::initializer_list<acl::Entry> entries) {
  std::string stored{'\x02', '\0', '\0', '\0'};
  for (const acl::Entry& entry : entries) {
    for (const unsigned part : {entry.tag, entry.permissions}) {
      stored += static_cast<char>(part & 0xff);
      stored += static_cast<char>(part >> 8);
    }
    for (int shift = 0; shift < 32; shift += 8) stored += static_cast<char>(entry.id >> shift);
  }
  return stored;
}

/// A directory default that lets nobody write whatever is made in it.
const std::string kDefaultLettingNobodyWrite = storedAcl({{acl::kOwner, 7, kNoId},
                                                          {acl::kUser, 7, 65534},
                                                          {acl::kOwningGroup, 5, kNoId},
                                                          {acl::kMask, 7, kNoId},
                                                          {acl::kOthers, 5, kNoId}});
/// An old bulletin's own ACL, which lets nobody write it.
const std::string kAccessLettingNobodyWrite = storedAcl({{acl::kOwner, 6, kNoId},
                                                         {acl::kUser, 6, 65534},
                                                         {acl::kOwningGroup, 4, kNoId},
                                                         {acl::kMask, 6, kNoId},
                                                         {acl::kOthers, 4, kNoId}});

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// --- the host -----------------------------------------------------------------

class Replace : public ::testing::Test {
 protected:
  Replace() { host.write(kBulletin, kOld); }

  /// Replaces `name` with kNew: what the replace met, if anything.
  std::optional<FileFailure> replace(const std::string& name = kBulletin) {
    return testing::failureOf([&] {
      PendingReplacement file = testing::replaceByPath(files, name);
      file.write(std::as_bytes(std::span(kNew.data(), kNew.size())));
      file.commit();
    });
  }

  /// replace(name) with `hook` seeing its calls.
  std::optional<FileFailure> replaceHooked(const SystemCallHook::Hook& hook,
                                           const std::string& name = kBulletin) {
    const SystemCallHook hooked(hook);
    return replace(name);
  }

  /// Every call of a replace of `name`, which is then put back as it was:
  /// what a staged replace of the same host will call, in order.
  std::vector<SystemCall> callsOfAReplace(const std::string& name = kBulletin) {
    const bool existed = host.exists(name);
    std::vector<SystemCall> calls;
    EXPECT_EQ(replaceHooked(
                  [&](SystemCall call) {
                    calls.push_back(call);
                    return 0;
                  },
                  name),
              std::nullopt);
    fs::remove(host / name);
    if (existed) host.write(name, kOld);
    return calls;
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(host.path()))
      found.insert(entry.path().filename().string());
    return found;
  }

  /// The old bulletin is as it was, the same file, and nothing is beside it.
  void expectOldKept(ino_t old) {
    EXPECT_EQ(host.read(kBulletin), kOld);
    EXPECT_EQ(inodeOf(host / kBulletin), old);
    EXPECT_EQ(names(), std::set<std::string>{kBulletin});
  }

  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem files{Trust::kernel};
};

/// The number, from 1, of the create of an unnamed file among `calls`: the
/// openat that the new file's lock follows at once. 0 if there is none.
std::size_t unnamedCreate(const std::vector<SystemCall>& calls) {
  for (std::size_t i = 0; i + 1 < calls.size(); ++i)
    if (calls[i] == SystemCall::openat && calls[i + 1] == SystemCall::fcntl) return i + 1;
  return 0;
}

/// The first name of a new file beside the bulletin, or "".
std::string newFileName(const HostDir& host) {
  for (const auto& entry : fs::directory_iterator(host.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + kBulletin + ".kestam-")) return name;
  }
  return "";
}

// --- what the new file is given ------------------------------------------------

// The directory's default ACL gives an unnamed new file an access ACL the
// old bulletin lacked; it is taken off again, and a run that cannot take
// it off fails and leaves the old bulletin, rather than put in place one
// that lets nobody write it.
TEST_F(Replace, ADefaultAclTheOldBulletinLackedIsTakenOffOrTheRunFails) {
  if (!setAttribute(host.path(), kDefaultAcl, kDefaultLettingNobodyWrite))
    GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
  ASSERT_EQ(attributeOf(host / kBulletin, kAccessAcl), std::nullopt);
  const ino_t old = inodeOf(host / kBulletin);

  const auto failure =
      replaceHooked([](SystemCall call) { return call == SystemCall::fremovexattr ? EIO : 0; });

  ASSERT_TRUE(failure) << "the run put in place a bulletin with the directory's ACL";
  EXPECT_EQ(failure->fault, deviceError);
  EXPECT_EQ(failure->reason, std::strerror(EIO));
  expectOldKept(old);
  EXPECT_EQ(attributeOf(host / kBulletin, kAccessAcl), std::nullopt);
}

// Each attribute the new file is to be given, and a new bulletin's ACL
// from the directory's default: a failure to set it fails the run, which
// leaves the old bulletin (or none) and nothing beside it.
TEST_F(Replace, AnAttributeThatCannotBeGivenFailsTheRun) {
  const struct {
    const char* what;
    std::function<bool(const HostDir&)> lay;  // false: the file system has no such attribute
    std::string name;                         // the bulletin replaced
  } cases[] = {
      {"the old bulletin's access ACL",
       [](const HostDir& h) {
         return setAttribute(h / kBulletin, kAccessAcl, kAccessLettingNobodyWrite);
       },
       kBulletin},
      {"a user attribute of the old bulletin",
       [](const HostDir& h) { return setAttribute(h / kBulletin, "user.note", "kept"); },
       kBulletin},
      {"a new bulletin's ACL from the directory's default",
       [](const HostDir& h) {
         return setAttribute(h.path(), kDefaultAcl, kDefaultLettingNobodyWrite);
       },
       "NEW.BBS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(host / kBulletin);
    ::removexattr(host.path().c_str(), kDefaultAcl);
    host.write(kBulletin, kOld);
    if (!c.lay(host)) GTEST_SKIP() << "not on this file system: " << std::strerror(errno);
    const ino_t old = inodeOf(host / kBulletin);
    const auto before = testing::snapshot(host.path());

    const auto failure = replaceHooked(
        [](SystemCall call) { return call == SystemCall::fsetxattr ? EIO : 0; }, c.name);

    ASSERT_TRUE(failure) << "the run went on without it";
    EXPECT_EQ(failure->fault, deviceError);
    EXPECT_EQ(failure->reason, std::strerror(EIO));
    expectOldKept(old);
    EXPECT_EQ(testing::snapshot(host.path()), before);
  }
}

// An attribute whose value is empty is an attribute all the same: the old
// bulletin is replaced, and the new file has it.
TEST_F(Replace, AnEmptyAttributeIsGivenToTheNewFile) {
  if (!setAttribute(host / kBulletin, "user.empty", ""))
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  const ino_t old = inodeOf(host / kBulletin);

  ASSERT_EQ(replace(), std::nullopt);

  EXPECT_NE(inodeOf(host / kBulletin), old) << "written in place";
  EXPECT_EQ(host.read(kBulletin), kNew);
  EXPECT_EQ(attributeOf(host / kBulletin, "user.empty"), "");
}

// An attribute that grows between the call that sizes it and the call that
// reads it, and a list of names that grows so, are read again: the new
// file has all of them, as they were at the second reading.
TEST_F(Replace, AnAttributeThatGrowsWhileItIsReadIsReadAgain) {
  const std::string grown(300, 'g');
  const struct {
    const char* what;
    SystemCall call;  // before its second call, the attribute grows
    std::function<void(const std::string& path)> grow;
    std::vector<std::pair<const char*, std::string>> given;
  } cases[] = {
      {"its value",
       SystemCall::fgetxattr,
       [&](const std::string& path) { setAttribute(path, "user.note", grown); },
       {{"user.note", grown}}},
      {"the list of names",
       SystemCall::flistxattr,
       [&](const std::string& path) { setAttribute(path, "user.added", grown); },
       {{"user.note", "short"}, {"user.added", grown}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(host / kBulletin);
    host.write(kBulletin, kOld);
    if (!setAttribute(host / kBulletin, "user.note", "short"))
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    // Any other attribute would be read between the two calls.
    ASSERT_EQ(::llistxattr((host / kBulletin).c_str(), nullptr, 0),
              static_cast<ssize_t>(sizeof "user.note"))
        << "the bulletin has attributes of the system's own here";
    const ino_t old = inodeOf(host / kBulletin);
    int seen = 0;

    const auto failure = replaceHooked([&](SystemCall call) {
      if (call == c.call && ++seen == 2) c.grow(host / kBulletin);
      return 0;
    });

    ASSERT_EQ(failure, std::nullopt);
    EXPECT_GE(seen, 4) << "not read again";
    EXPECT_NE(inodeOf(host / kBulletin), old) << "written in place";
    for (const auto& [name, value] : c.given) EXPECT_EQ(attributeOf(host / kBulletin, name), value);
  }
}

// --- without unnamed files -------------------------------------------------------

// On a file system without unnamed files (O_TMPFILE gives EOPNOTSUPP) the
// new file is named from the start, 0600; a bulletin made where there was
// none then gets the mode any new file of 0666 gets, by the umask.
TEST_F(Replace, WithoutUnnamedFilesANewBulletinGetsItsModeByTheUmask) {
  const std::size_t create = unnamedCreate(callsOfAReplace("NEW.BBS"));
  ASSERT_NE(create, 0u) << "no unnamed file here to do without";
  for (const mode_t mask : {022, 027, 002, 077}) {
    SCOPED_TRACE(mask);
    const mode_t previous = ::umask(mask);
    std::size_t call = 0;
    const auto failure =
        replaceHooked([&](SystemCall) { return ++call == create ? EOPNOTSUPP : 0; }, "NEW.BBS");
    ::umask(previous);
    ASSERT_EQ(failure, std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat((host / "NEW.BBS").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(host.read("NEW.BBS"), kNew);
    EXPECT_EQ(names(), (std::set<std::string>{kBulletin, "NEW.BBS"}));
    fs::remove(host / "NEW.BBS");
  }
}

// A directory that takes no new file (the create says EACCES or EPERM) has
// the old bulletin written in place, the same file, whether the refused
// create was of an unnamed file or, where the file system has none, of a
// named one.
TEST_F(Replace, WhereNoFileMayBeMadeTheOldBulletinIsWrittenInPlace) {
  const std::size_t create = unnamedCreate(callsOfAReplace());
  ASSERT_NE(create, 0u) << "no unnamed file here to do without";
  for (const bool named : {false, true})
    for (const int error : {EACCES, EPERM}) {
      SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") + std::strerror(error));
      const ino_t old = inodeOf(host / kBulletin);
      std::size_t call = 0;
      bool namedRefused = false;
      const auto failure = replaceHooked([&](SystemCall which) {
        ++call;
        if (call == create) return named ? EOPNOTSUPP : error;
        // The named file's create: the first openat after.
        if (!named || call < create || which != SystemCall::openat || namedRefused) return 0;
        namedRefused = true;
        return error;
      });
      EXPECT_EQ(namedRefused, named);
      ASSERT_EQ(failure, std::nullopt) << failure->reason;
      EXPECT_EQ(host.read(kBulletin), kNew);
      EXPECT_EQ(inodeOf(host / kBulletin), old) << "not written in place";
      EXPECT_EQ(names(), std::set<std::string>{kBulletin});
      host.write(kBulletin, kOld);
    }
}

// A named new file is locked only after it is made, so another run's sweep
// of what killed runs left may take it in between. The run then leaves
// that name to the sweep and makes another; and a name that no longer
// leads to the file it made is left too.
TEST_F(Replace, ANamedNewFileTakenBeforeItIsLockedIsLeftForAnother) {
  const std::size_t create = unnamedCreate(callsOfAReplace());
  ASSERT_NE(create, 0u) << "no unnamed file here to do without";
  const std::string other = "another file, not the new bulletin\r\n";
  // Another run's sweep: it holds the file locked from the moment the
  // run would lock it, and removes it before the run's rename.
  posix::Fd sweep;
  std::string taken;
  bool swapped = false;
  const struct {
    const char* what;
    std::function<void(SystemCall, bool afterCreate)> meanwhile;
  } cases[] = {
      {"locked and removed by another run's sweep",
       [&](SystemCall call, bool afterCreate) {
         if (call == SystemCall::fcntl && afterCreate && taken.empty()) {
           taken = newFileName(host);
           sweep = posix::Fd(::open((host / taken).c_str(), O_WRONLY | O_CLOEXEC));
           struct flock whole {};
           whole.l_type = F_WRLCK;
           whole.l_whence = SEEK_SET;
           ASSERT_EQ(::fcntl(sweep.get(), F_OFD_SETLK, &whole), 0);
         } else if (call == SystemCall::renameat && sweep.valid()) {
           ::unlink((host / taken).c_str());
           sweep.reset();
         }
       }},
      {"its name taken by another file once it is locked",
       [&](SystemCall call, bool afterCreate) {
         if (call == SystemCall::fcntl && afterCreate && taken.empty()) {
           taken = newFileName(host);
         } else if (call == SystemCall::fstatat && !taken.empty() && !swapped) {
           swapped = true;
           host.write("OTHER", other);
           fs::rename(host / "OTHER", host / taken);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taken.clear();
    swapped = false;
    std::size_t call = 0;
    const ino_t old = inodeOf(host / kBulletin);

    const auto failure = replaceHooked([&](SystemCall which) {
      ++call;
      if (call == create) return EOPNOTSUPP;
      c.meanwhile(which, call > create);
      return 0;
    });

    ASSERT_EQ(failure, std::nullopt) << failure->reason;
    EXPECT_FALSE(taken.empty()) << "not staged";
    EXPECT_EQ(host.read(kBulletin), kNew);
    EXPECT_NE(inodeOf(host / kBulletin), old);
    // What is left of the other file, if anything, is its own, not the
    // run's new file.
    if (host.exists(taken)) {
      EXPECT_EQ(host.read(taken), other);
      fs::remove(host / taken);
    }
    EXPECT_EQ(names(), std::set<std::string>{kBulletin});
    host.write(kBulletin, kOld);
  }
}

// --- what killed runs left -----------------------------------------------------

// A leftover is removed only once it is locked and its name is seen, not
// followed, to lead to the very file locked: a name swapped meanwhile for
// a link to that file is kept, and so is the file.
TEST_F(Replace, ALeftoverSwappedForALinkToItIsKept) {
  const std::string leftover = "." + kBulletin + ".kestam-0123456789abcdef";
  host.write(leftover, "what a killed run left\r\n");
  ASSERT_EQ(replace(), std::nullopt);
  ASSERT_FALSE(host.exists(leftover)) << "a plain leftover is not removed";
  host.write(kBulletin, kOld);

  host.write(leftover, "what a killed run left\r\n");
  bool listed = false, swapped = false;
  const auto failure = replaceHooked([&](SystemCall call) {
    if (call == SystemCall::getdents64) listed = true;
    // Locked: between the lock and the look at the name.
    if (call == SystemCall::fcntl && listed && !swapped) {
      swapped = true;
      fs::rename(host / leftover, host / "KEPT");
      fs::create_symlink("KEPT", host / leftover);
    }
    return 0;
  });

  ASSERT_EQ(failure, std::nullopt);
  ASSERT_TRUE(swapped) << "no lock of the leftover to stage it at";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(host / leftover)));
  EXPECT_EQ(host.read("KEPT"), "what a killed run left\r\n");
}

}  // namespace
}  // namespace kestam
