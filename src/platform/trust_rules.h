#pragma once

#include <cstdint>
#include <string>

struct stat;

// Whom the file layer trusts, and the rules a privileged run holds every
// directory, link and settings file to before it uses them.
namespace kestam {

/// Whom the file layer trusts with the files a run touches.
enum class Trust : std::uint8_t {
  /// The kernel's permission checks decide, as for any program.
  kernel,
  /// A privileged run's rule: nothing that another user could have
  /// redirected or planted is opened, created, read, written or deleted.
  rootOnly,
};

/// `rootOnly` when the effective user is root, `kernel` otherwise.
Trust trustOfThisProcess();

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

/// "a directory", "a FIFO", ...: what a file of `mode` is, for a refusal.
std::string describe(unsigned mode);

/// Root's rule for a directory a walk passes through (`info` its fstat,
/// `shown` its path as walked): refused unless root owns it and no user or
/// group other than root may write it, by its mode or an access ACL.
/// Returns whether it is shared: sticky, and anyone may write it, so that
/// it leads only to entries root owns.
bool judgeDirectory(int directory, const struct stat& info, const std::string& shown);

/// Root's rule for a symbolic link: followed only when root owns it.
void judgeLink(const struct stat& info, const std::string& shown);

/// Root's rule for an entry of a shared directory: root must own it.
void judgeSharedEntry(const struct stat& info, const std::string& shown);

/// Root's rule for the settings file, whose lines say which files the run
/// touches: root owns it and nobody else may write it.
void judgeSettingsFile(const struct stat& info);

}  // namespace trust
}  // namespace kestam
