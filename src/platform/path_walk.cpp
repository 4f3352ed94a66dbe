// SPDX-License-Identifier: MIT
// The walk of a path: one directory at a time, from a descriptor. At each
// step it asks dos_path how the host spells a name and trust_rules what
// root's rules allow. What it finds is all that later steps use.
#include "platform/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/file_system.h"
#include "platform/directory_listing.h"
#include "platform/dos_path.h"
#include "platform/errno_faults.h"
#include "platform/link_mounts.h"

namespace kestam {

namespace {

using posix::Fd;

// The most symbolic links followed for one path, as the kernel allows.
constexpr int kMostLinks = 40;

// A directory that a walk has reached: one it opened, or the working
// directory, which the walk holds for good and only borrows here.
struct Directory {
  Fd owned;
  int borrowed = -1;
  int fd() const { return owned.valid() ? owned.get() : borrowed; }
  std::string shown;  // its path as walked, for the sysop; "" for "."
  // Root's run: sticky and anyone may write it, so it leads only to
  // entries root owns.
  bool shared = false;
  unsigned mode = 0;  // by its fstat, for the rule on links in it
  unsigned owner = 0;
  std::optional<dev_t> device;  // root's run: the file system judged
  ino_t inode = 0;              // by its fstat, to know it again
};

// Whom a walk is for: the trust and the user who follows the links.
struct Rules {
  Trust trust;
  unsigned user;
};

std::string joined(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  return directory.back() == '/' ? directory + std::string(name)
                                 : directory + "/" + std::string(name);
}

// `fd`, a directory whose fstat is `info`, reached at `shown` from a
// directory on `parentDevice` (none for "/"); or, with no `fd`, the
// directory `borrowed`, held elsewhere.
Directory reached(Fd fd, std::string shown, const struct stat& info, Trust trust,
                  std::optional<dev_t> parentDevice = std::nullopt, int borrowed = -1) {
  const bool shared = trust::judgeReached(trust, fd.valid() ? fd.get() : borrowed, info, shown,
                                          parentDevice == info.st_dev);
  return Directory{std::move(fd), borrowed,    std::move(shown), shared,
                   info.st_mode,  info.st_uid, info.st_dev,      info.st_ino};
}

Directory rootDirectory(Trust trust) {
  Fd root(KESTAM_SYSCALL(openat, AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) fail(errno, FileOperation::openOrCreate, false);
  struct stat info {};
  if (KESTAM_SYSCALL(fstat, root.get(), &info) != 0) fail(errno);
  return reached(std::move(root), "/", info, trust);
}

// One name still to walk; names from a link's target are taken as spelt,
// names from the host's paths by the host's rules.
struct Component {
  std::string name;
  bool hostRules;
};

// Puts the directory names of `target` on `pending` (a stack: the next
// name last), and gives back its last name, empty when it ends with "/";
// when `allDirectories`, the last name goes on `pending` too.
std::string pushNames(std::string_view target, std::vector<Component>& pending,
                      bool allDirectories) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && target[i] != '/') continue;
    std::string name(target.substr(start, i - start));
    if (!name.empty() || i == target.size()) names.push_back(std::move(name));
    start = i + 1;
  }
  std::string last;
  if (!allDirectories) {
    last = std::move(names.back());
    names.pop_back();
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    if (!name->empty()) pending.push_back(Component{std::move(*name), false});
  return last;
}

// What the rule for following the link `name` in `at` (opened as `link`,
// its fstat `info`) weighs: only a link on /proc or FUSE costs more than
// the one fstatfs.
trust::LinkFacts factsOfLink(int link, const std::string& name, const struct stat& info,
                             Rules rules, const Directory& at) {
  const mounts::Mount mount = mounts::mountOf(link);
  trust::LinkFacts facts{info.st_uid, rules.user, mount.noSymFollow, at.mode, at.owner};
  if (mount.type == mounts::kProcType) facts.proc = mounts::procLink(at.fd(), name);
  if (mount.type == mounts::kFuseType) {
    facts.onFuse = true;
    facts.fuseMounter = mounts::fuseMounter(info.st_dev);
  }
  return facts;
}

// Reads the symbolic link `name` in `at`, opened as `link` (O_PATH |
// O_NOFOLLOW), that a walk met at `shown`, after the rules for following
// it; an absolute target starts the walk again at "/".
std::string readLink(int link, const std::string& name, const struct stat& info,
                     const std::string& shown, Rules rules, int& links, Directory& at) {
  trust::judgeLink(factsOfLink(link, name, info, rules, at), shown);
  trust::judgeHardLinks(at.fd(), info, shown, rules.user);
  if (++links > kMostLinks) fail(ELOOP);
  std::string target(4096, '\0');
  const ssize_t length = KESTAM_SYSCALL(readlinkat, link, "", target.data(), target.size());
  if (length < 0) fail(errno);
  if (static_cast<std::size_t>(length) == target.size()) fail(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  if (target.empty()) fail(ENOENT, FileOperation::openOrCreate, false);
  if (target.front() == '/') at = rootDirectory(rules.trust);
  return target;
}

// Walks the directory names on `pending` from `at`, following links, until
// none is left; `at` is then where they led.
void walkDirectories(Directory& at, std::vector<Component>& pending, Rules rules, int& links) {
  constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  while (!pending.empty()) {
    const Component next = std::move(pending.back());
    pending.pop_back();
    // O_DIRECTORY makes an automount point mount; a link (or a file) says
    // ENOTDIR to it and is opened again as itself.
    const auto open = [&at](const std::string& name) {
      Fd entry(KESTAM_SYSCALL(openat, at.fd(), name.c_str(), kStep | O_DIRECTORY));
      if (!entry.valid() && errno == ENOTDIR)
        entry = Fd(KESTAM_SYSCALL(openat, at.fd(), name.c_str(), kStep));
      return entry;
    };
    std::string name = next.name;
    Fd entry = open(name);
    if (!entry.valid() && errno == ENOENT && next.hostRules) {
      name = dos_path::spellingIn(at.fd(), name);
      if (name != next.name)
        entry = open(name);
      else
        errno = ENOENT;
    }
    // A directory named in the path is missing: "Path not found".
    if (!entry.valid()) fail(errno, FileOperation::openOrCreate, false);
    std::string shown = joined(at.shown, name);
    struct stat info {};
    if (KESTAM_SYSCALL(fstat, entry.get(), &info) != 0) fail(errno);
    trust::judgeEntry(rules.trust, at.shared, info, shown);
    if (S_ISLNK(info.st_mode)) {
      const std::string target = readLink(entry.get(), name, info, shown, rules, links, at);
      // Every name of a link in the middle of a path is a directory.
      pushNames(target, pending, true);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);
    at = reached(std::move(entry), std::move(shown), info, rules.trust, at.device);
  }
}

}  // namespace

PathWalk::PathWalk(Trust trust, unsigned user)
    : trust_(trust), user_(user), cwd_(openForListing(AT_FDCWD)), cwdReadable_(cwd_.valid()) {
  // Held for reading where it may be read, so that a bulletin replaced in
  // it can list it and sync it through this one descriptor.
  if (!cwd_.valid() && (errno == EACCES || errno == EPERM))
    cwd_ = Fd(KESTAM_SYSCALL(open, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  cwdError_ = cwd_.valid() ? 0 : errno;
  // A statx, as a bulletin replaced in it needs its attributes too.
  if (cwd_.valid() &&
      KESTAM_SYSCALL(statx, cwd_.get(), "", AT_EMPTY_PATH,
                     STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO, &cwdSeen_) != 0) {
    cwdError_ = errno;
    cwd_.reset();
  }
}

bool PathWalk::isWorkingDirectory(dev_t device, ino_t inode) const {
  return device == makedev(cwdSeen_.stx_dev_major, cwdSeen_.stx_dev_minor) &&
         inode == cwdSeen_.stx_ino;
}

void PathWalk::checkWorkingDirectory() {
  if (!cwd_.valid()) fail(cwdError_, FileOperation::openOrCreate, false);
  if (trust_ == Trust::rootOnly && !cwdChecked_) {
    // The working directory is trusted only as far as its own path is,
    // however long that is.
    // Room for most paths, grown for a longer one: a page-sized start
    // would touch a fresh page of the heap on every run.
    std::string path(256, '\0');
    while (KESTAM_SYSCALL(getcwd, path.data(), path.size()) == nullptr) {
      if (errno != ERANGE) fail(errno, FileOperation::openOrCreate, false);
      path.resize(path.size() * 2);
    }
    path.resize(std::strlen(path.c_str()));
    // Kept for the run: the room getcwd needed goes back for others' use.
    path.shrink_to_fit();
    trust::judgeWorkingDirectoryPath(trust_, path);
    Directory at = rootDirectory(trust_);
    std::vector<Component> pending;
    const std::string last = pushNames(path, pending, false);
    int links = 0;
    walkDirectories(at, pending, Rules{trust_, user_}, links);
    if (last.empty()) {
      trust::judgeWorkingDirectoryReached(trust_, path,
                                          at.device && isWorkingDirectory(*at.device, at.inode));
    } else {
      // The last name needs no descriptor of its own: it must name the
      // directory held, which is then judged through the one held.
      struct stat info {};
      if (KESTAM_SYSCALL(fstatat, at.fd(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        fail(errno, FileOperation::openOrCreate, false);
      const std::string shown = joined(at.shown, last);
      trust::judgeEntry(trust_, at.shared, info, shown);
      if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) fail(ENOTDIR);
      trust::judgeWorkingDirectoryReached(
          trust_, path, S_ISDIR(info.st_mode) && isWorkingDirectory(info.st_dev, info.st_ino));
      const std::optional<dev_t> parentDevice = at.device;
      at = reached(Fd(), shown, info, trust_, parentDevice, cwd_.get());
    }
    cwdShared_ = at.shared;
    cwdShown_ = std::move(path);
    cwdChecked_ = true;
  }
}

WalkedPath PathWalk::locate(std::string_view given) {
  dos_path::refuseBadPath(given);
  const dos_path::Split split = dos_path::split(given);

  const Rules rules{trust_, user_};
  Directory at;
  if (split.absolute) {
    at = rootDirectory(trust_);
  } else {
    checkWorkingDirectory();
    at = Directory{
        Fd(), cwd_.get(), cwdShown_, cwdShared_, cwdSeen_.stx_mode, cwdSeen_.stx_uid, std::nullopt};
  }
  std::vector<Component> pending;
  for (std::size_t i = split.components.size() - 1; i-- > 0;)
    pending.push_back(Component{std::string(split.components[i]), true});
  Component last{std::string(split.components.back()), true};
  int links = 0;
  for (;;) {
    walkDirectories(at, pending, rules, links);
    // A path that ends with a separator names the directory itself.
    if (last.name.empty()) fail(EISDIR);
    trust::judgeHolder(trust_, at.shared, at.shown);
    std::string name = last.name;
    struct stat info {};
    bool there = KESTAM_SYSCALL(fstatat, at.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // What cannot be looked at here is for the operation on the file to
    // judge, as the kernel then says.
    // The working directory is only lent: none is held for it.
    if (!there && errno != ENOENT) return WalkedPath{std::move(at.owned), std::move(name)};
    if (!there && last.hostRules) {
      name = dos_path::spellingIn(at.fd(), name);
      there = name != last.name &&
              KESTAM_SYSCALL(fstatat, at.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Anything but a link is for the operation on the file to judge, by
    // the type seen here, once no other user may have linked it here.
    // (A file of one link is never refused: its name is put together only
    // for one of more.)
    if (there && !S_ISLNK(info.st_mode) && info.st_nlink > 1)
      trust::judgeHardLinks(at.fd(), info, joined(at.shown, name), user_);
    if (!there || !S_ISLNK(info.st_mode))
      return WalkedPath{std::move(at.owned), std::move(name),
                        there ? trust::fileTypeOf(info.st_mode) : FileType::unseen};
    // A link is read through a descriptor of its own, which also tells its
    // mount's flags.
    const Fd entry(KESTAM_SYSCALL(openat, at.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) fail(errno);
    if (KESTAM_SYSCALL(fstat, entry.get(), &info) != 0) fail(errno);
    if (!S_ISLNK(info.st_mode)) fail(EAGAIN);
    const std::string target =
        readLink(entry.get(), name, info, joined(at.shown, name), rules, links, at);
    last = Component{pushNames(target, pending, false), false};
  }
}

void failOpenAt(int directory, const std::string& name, int error, bool writing) {
  struct stat info {};
  if (KESTAM_SYSCALL(fstatat, directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // Refused by its mode: the same line as root's run gives.
    if (writing && error == EACCES) trust::refuseIfReadOnly(info.st_mode);
    // The walk followed every link already: this one appeared since.
    if (error == ELOOP && S_ISLNK(info.st_mode))
      trust::refuseFile("became a symbolic link after its path was walked");
    // A FIFO with no reader, or a socket: no file, whatever the mode.
    if (error == ENXIO && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
      trust::refuseFile(trust::describe(trust::fileTypeOf(info.st_mode)) + ", not a regular file");
    // An open that does not wait meets a lease at once; the kernel now
    // asks its holder to give it up, so a later run gets through.
    if (error == EAGAIN && S_ISREG(info.st_mode))
      throw FileFailure{faultForErrno(error, FileOperation::openOrCreate),
                        "another process holds a lease on it (fcntl F_SETLEASE), which the "
                        "kernel now asks it to give up; run again"};
  }
  fail(error);
}

}  // namespace kestam
