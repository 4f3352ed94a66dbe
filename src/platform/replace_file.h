// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_fd.h"

struct stat;
struct statx;

// How the bulletin is replaced: a new file in its directory, given what
// the old one had, synced and renamed over it, so that a reader, a killed
// run or a power cut finds the old bulletin or the new one and never a
// mixture; or, where a new file would change what the bulletin is, the
// old file written over and cut only once all is written.
namespace kestam {

/// Why a bulletin is written over in place instead of replaced, one value
/// for each case that README's table lists.
enum class InPlace : std::uint8_t {
  characterDevice,      ///< there is no file to replace (/dev/null)
  severalLinks,         ///< every name of the file must keep showing it
  closedDirectory,      ///< the run may not create a file in its directory
  appendOnlyDirectory,  ///< its directory is append-only: no new file could
                        ///< take the old one's name, nor be removed
  foreignOwner,         ///< a new file could not be given the old one's owner and group
  foreignAttribute,     ///< a new file could not be given one of its extended
                        ///< attributes (not the run's to set, or unreadable)
};

/// What decides between replacing and writing in place.
struct ReplaceFacts {
  bool characterDevice = false;
  unsigned links = 1;
  bool mayCreateInDirectory = true;
  bool appendOnlyDirectory = false;
  bool mayGiveOwner = true;
  /// Every extended attribute of the old file, its access ACL included,
  /// could be read and is one this run may set.
  bool mayGiveAttributes = true;
};

/// Why a bulletin with these facts is written in place, or nothing when
/// it is replaced by a new file. The one place this is decided.
std::optional<InPlace> whyInPlace(const ReplaceFacts& facts);

/// A bulletin opened to be written: a new file that takes the old one's
/// place at commit(), or the old file itself, written over from its start.
/// In an append-only directory a missing one is a new file that takes its
/// name only at commit(), or, without unnamed files, one made under that
/// name and written in place. Destroyed uncommitted, it leaves the old
/// bulletin as it was, and nothing of the new file stays; written in
/// place, the file is only closed, so what the writes already put over the
/// old bytes stays. A new file's name is `.<name>.kestam-<16 hex digits>`
/// (temporary_files.h), and the file is held as live (holdAsLive) while
/// its run lives: a later commit removes such a file that a killed run
/// left. A step that fails for want of room (ENOSPC, EDQUOT) first has
/// what killed runs left removed, and is made once more if that removed
/// any.
class FileReplacement {
 public:
  /// The directory a bulletin is replaced in, as a walk found it.
  struct Directory {
    int fd;
    /// Lent for the whole run and open for reading (the working
    /// directory), so used as it is; otherwise held only as a place
    /// (O_PATH), and opened again for reading.
    bool lent = false;
    /// The working directory's statx, as the walk took it; for any other,
    /// taken here.
    const struct statx* seen = nullptr;
    /// A lent one was listed by an earlier replacement: its listing
    /// starts again from the top.
    bool listedBefore = false;
  };

  /// Opens the file `name` in `directory` (a walk's) to be replaced; a
  /// missing one is created new. An existing one must be a regular file
  /// or a character device that this process may write: it is opened for
  /// writing, not cut, so that the kernel says. `user` is the effective
  /// user. Throws FileFailure.
  FileReplacement(Directory directory, const std::string& name, uid_t user);
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  /// The descriptor the new bulletin is written to.
  int fd() const { return file_.get(); }
  /// Writes all of `bytes` to it. Throws FileFailure.
  void write(std::span<const std::byte> bytes);
  /// Puts what was written in the old bulletin's place: gives the new
  /// file the old one's mode, owner, group and extended attributes, syncs
  /// it (fsync), renames it over the old one and syncs the directory; or
  /// cuts the file written in place to what was written and syncs it (and
  /// the directory, where it was created). Only then removes what killed
  /// runs left beside it. Throws FileFailure; the file is closed either
  /// way.
  void commit();

 private:
  class HeldSignals;
  /// The new file's own name in its directory, once it has one: removed
  /// when it goes unless cleared, so that a failure at any step, even in
  /// the constructor, leaves nothing behind.
  struct Temporary {
    Temporary() = default;
    Temporary(Temporary&&) noexcept;
    Temporary& operator=(Temporary&&) = delete;
    ~Temporary();
    posix::Fd owned;     // the directory, where it is not lent
    int directory = -1;  // the directory, lent or owned
    std::string name;
  };

  void giveFlags(const std::optional<int>& oldFlags);
  void giveWhatTheOldOneHad();
  void syncDirectory();
  bool madeRoom(int error);
  unsigned sweep();
  template <typename Step>
  auto withRoom(const Step& step);

  std::unique_ptr<HeldSignals> held_;  // outlives the temporary's removal
  Temporary temporary_;
  posix::Fd file_;
  std::optional<InPlace> inPlace_;
  std::string target_;        // the name it replaces
  bool replacesOld_ = false;  // there is an old file, not only a name
  bool listable_ = false;     // temporary_.directory is open for reading
  bool appendOnly_ = false;   // and is append-only
  bool created_ = false;      // the file written in place was made by this run
  bool swept_ = false;        // what killed runs left has been looked for
  bool rewind_ = false;       // temporary_.directory is the walk's, listed before
  uid_t user_;                // the effective one
  uid_t owner_ = 0;           // the old file's
  gid_t group_ = 0;
  mode_t mode_ = 0;
  std::vector<std::pair<std::string, std::string>> attributes_;  // the old file's, by name
};

}  // namespace kestam
