// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/file_system.h"
#include "platform/link_mounts.h"

struct stat;

// Whom the file layer trusts, the rule every run holds a symbolic link to,
// and the rules a privileged run holds every directory, link and settings
// file to before it uses them.
namespace kestam {

/// Whom the file layer trusts with the files a run touches.
enum class Trust : std::uint8_t {
  /// The kernel's permission checks decide, as for any program.
  kernel,
  /// A privileged run's rule: nothing that another user could have
  /// redirected or planted is opened, created, read, written or deleted.
  rootOnly,
};

/// `rootOnly` for root (the effective user `user`), `kernel` otherwise.
Trust trustOfUser(unsigned user);

/// True when `group` is this process's effective group or one of its
/// supplementary groups. Raises FileFailure when the groups cannot be
/// read.
bool isOurGroup(unsigned group);

/// True when the kernel started this process set-user-ID or set-group-ID
/// (or with file capabilities): its environment and its caller's files
/// then belong to someone it must not act for.
bool startedWithPrivilege();

namespace trust {

/// What a privileged run tells the sysop beside a refusal.
extern const char* const kRunAsOwner;

/// Throws the refusal of `subject` (a directory or link of the path; "."
/// when empty) for the reason `why`: accessDenied.
[[noreturn]] void refuse(const std::string& subject, const std::string& why);
/// Throws the refusal of the file itself.
[[noreturn]] void refuseFile(const std::string& why);

/// The type of a file whose mode is `mode`.
FileType fileTypeOf(unsigned mode);
/// "a directory", "a FIFO", ...: what a file of `type` is, for a refusal.
std::string describe(FileType type);
/// Refuses a file of `type` that may not be opened: a directory as the
/// host refuses one, anything else but a regular file (or, when
/// `replacing`, a character device) by the rule. A type unseen passes.
void refuseType(FileType type, bool replacing);

/// What decides whether a run follows a symbolic link.
struct LinkFacts {
  unsigned owner = 0;          ///< the link's owner
  unsigned follower = 0;       ///< the run's effective user
  bool noSymFollow = false;    ///< its file system is mounted nosymfollow
  unsigned directoryMode = 0;  ///< of the directory that holds it
  unsigned directoryOwner = 0;
  /// On /proc, what it names: a link to an open file is never followed.
  std::optional<mounts::ProcLink> proc = std::nullopt;
  bool onFuse = false;  ///< its file system is FUSE, whose owners are claimed
  /// Who made that FUSE mount, when known.
  std::optional<unsigned> fuseMounter = std::nullopt;
};

/// The rule for every run, root's or not: a link is followed only when
/// root or the follower owns it, never on a file system mounted
/// nosymfollow, never when it is a link on /proc to the open file it
/// names (a magic link), never on a FUSE mount the follower did not make,
/// and in a sticky directory anyone may write only as the kernel's
/// protected_symlinks allows (the follower or the directory's owner owns
/// the link), whatever the sysctl says. Gives why it is not followed,
/// naming its owner, or nothing.
std::optional<std::string> whyNotFollowed(const LinkFacts& facts);

/// Throws the refusal of the link at `shown` when whyNotFollowed says so.
void judgeLink(const LinkFacts& facts, const std::string& shown);

/// The rule on hard links for every run, as the kernel's
/// protected_hardlinks would have it whatever the sysctl says: `entry`
/// (the fstat of a file or link in `directory`) is refused when it has
/// more than one link and a user other than root and `user` may write
/// `directory`, by its owner, mode, group or access ACL, sticky or not,
/// since that user may have made the extra link. `shown` names it; the
/// file itself when empty. Throws FileFailure.
void judgeHardLinks(int directory, const struct stat& entry, const std::string& shown,
                    unsigned user);

/// The host's read-only file: its mode lets no one write it. No run
/// writes or deletes one, root's included, though root may.
bool readOnlyForEveryone(unsigned mode);

/// Throws the refusal of a file of `mode` that is to be written, when it
/// is read-only for everyone.
void refuseIfReadOnly(unsigned mode);

/// Root's rule for the file system a directory lies on, by its statfs
/// f_type: one whose files' owners a user may claim (FUSE) is not trusted.
/// Gives why, or nothing.
std::optional<std::string> whyFileSystemUntrusted(long type);

/// Root's rule for a directory a walk passes through (`info` its fstat,
/// `shown` its path as walked): refused unless root owns it, no group
/// (group 0 too) and no user other than root may write it, by its mode or
/// an access ACL, and it lies on a file system root trusts. Returns
/// whether it is shared: sticky, and anyone may write it, so that it leads
/// only to entries root owns. `onJudgedFileSystem`: it lies on the file
/// system of a directory judged already (the same device), whose type
/// need not be asked again.
bool judgeDirectory(int directory, const struct stat& info, const std::string& shown,
                    bool onJudgedFileSystem = false);

/// Root's rule for an entry of a shared directory: root must own it.
void judgeSharedEntry(const struct stat& info, const std::string& shown);

/// What a walk under `trust` asks at each step; under Trust::kernel each
/// passes everything and no directory is shared.
/// - A directory it reaches: judgeDirectory. Returns whether it is shared.
bool judgeReached(Trust trust, int directory, const struct stat& info, const std::string& shown,
                  bool onJudgedFileSystem);
/// - An entry of the directory `shared` says: judgeSharedEntry.
void judgeEntry(Trust trust, bool shared, const struct stat& info, const std::string& shown);
/// - The directory at `shown` that holds the file: a shared one holds no
///   file that root uses.
void judgeHolder(Trust trust, bool shared, const std::string& shown);
/// - The working directory's own path, before it is walked: one outside
///   this process's root is not trusted.
void judgeWorkingDirectoryPath(Trust trust, const std::string& path);
/// - Its walk, which must have led to the working directory held.
void judgeWorkingDirectoryReached(Trust trust, const std::string& path, bool same);

/// Root's rule for the settings file, whose lines say which files the run
/// touches: root owns it and nobody else may write it.
void judgeSettingsFile(const struct stat& info);

}  // namespace trust
}  // namespace kestam
