// SPDX-License-Identifier: MIT
// The reasons the file layer gives for what it refuses, as the sysop reads
// them on standard error: written out once here, by hand, for every test
// that checks a refusal.
#pragma once

#include <string>

namespace kestam::testing::refusals {

/// What a refusal of a root run adds.
inline const std::string kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";
/// A directory root does not trust.
inline const std::string kBelow = ", so root does not trust what lies below" + kRunAsOwner;

inline std::string ownedBy(int user) { return "belongs to uid " + std::to_string(user) + kBelow; }
inline const std::string kAnyoneMayWrite = "anyone may write it" + kBelow;
inline std::string groupMayWrite(int group) {
  return "group " + std::to_string(group) + " may write it" + kBelow;
}
inline const std::string kAclWrites = "its access ACL lets another user or group write it" + kBelow;
/// A sticky directory anyone may write, as the holder of a file of root's run.
inline const std::string kHolderAnyoneMayWrite =
    "anyone may write it, so root uses no file in it" + kRunAsOwner;
inline std::string inShared(int user) {
  return "belongs to uid " + std::to_string(user) +
         " in a directory anyone may write, so root does not trust it" + kRunAsOwner;
}

/// The settings file of a root run.
inline std::string settingsOwnedBy(int user) {
  return "belongs to uid " + std::to_string(user) + ", so root does not trust it" + kRunAsOwner;
}
inline const std::string kSettingsOthersWrite =
    "group or others may write it, so root does not trust it" + kRunAsOwner;

/// A host file under another process's lease, met by an open that does
/// not wait.
inline const std::string kLeaseHeld =
    "another process holds a lease on it (fcntl F_SETLEASE), which the kernel now asks it to "
    "give up; run again";

/// How a run as `follower` ends a link refusal.
inline std::string notFollowedBy(int follower) {
  return follower == 0 ? ", which root does not follow" + kRunAsOwner
                       : ", which a run as uid " + std::to_string(follower) + " does not follow";
}
/// A link that neither root nor `follower` owns.
inline std::string othersLink(int owner, int follower) {
  return "a symbolic link that belongs to uid " + std::to_string(owner) + notFollowedBy(follower);
}
/// A link on a file system mounted nosymfollow.
inline std::string noSymFollowLink(int owner, int follower) {
  return "a symbolic link that belongs to uid " + std::to_string(owner) +
         " on a file system mounted nosymfollow" + notFollowedBy(follower);
}
/// A link that the kernel's protected_symlinks refuses in a sticky
/// directory of `directoryOwner`.
inline std::string stickyLink(int owner, int directoryOwner, int follower) {
  return "a symbolic link that belongs to uid " + std::to_string(owner) +
         " in a sticky directory anyone may write, of uid " + std::to_string(directoryOwner) +
         notFollowedBy(follower);
}

/// A link on /proc to an open file, which no run follows.
inline const std::string kMagicLink =
    "a link on /proc to an open file (a magic link), which no run follows";
/// A link on /proc where the system cannot tell whether it is one.
inline const std::string kUntoldProcLink =
    "a link on /proc that may name an open file, which no run follows where the system cannot tell "
    "(no openat2)";
/// A link on a FUSE file system that `mounter` mounted, or whose mount
/// cannot be told (-1), for `follower`.
inline std::string fuseLink(int mounter, int follower) {
  return "a symbolic link on a FUSE file system " +
         (mounter >= 0 ? "mounted by uid " + std::to_string(mounter)
                       : std::string("whose mount cannot be told")) +
         notFollowedBy(follower);
}

/// `what` ("a file", "a symbolic link") of `links` names in a directory
/// that `writers` ("anyone may write", "group 50 may write", "of uid 1001").
inline std::string hardLinked(const std::string& what, int links, const std::string& writers) {
  return what + " with " + std::to_string(links) + " hard links in a directory " + writers +
         "; another user may have made one, so no run " +
         (what == "a symbolic link" ? "follows" : "uses") + " it";
}

/// A file to be written that no one may write.
inline std::string readOnlyFile(const char* mode) {
  return std::string("read-only (mode ") + mode + "), so it is not written";
}

/// The standard-error line of a refusal.
inline std::string line(const std::string& subject, const std::string& reason) {
  return "kestam: " + subject + ": " + reason + "\n";
}

}  // namespace kestam::testing::refusals
