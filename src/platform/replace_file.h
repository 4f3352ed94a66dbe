#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix_fd.h"

struct stat;

// How the bulletin is replaced: a new file in its directory, given what
// the old one had and renamed over it, so that a reader or a killed run
// sees the old bulletin or the new one and never a mixture; or, where a
// new file would change what the bulletin is, the old file written over.
namespace kestam {

/// Why a bulletin is written over in place instead of replaced, one value
/// for each case that README's table lists.
enum class InPlace : std::uint8_t {
  characterDevice,  ///< there is no file to replace (/dev/null)
  severalLinks,     ///< every name of the file must keep showing it
  closedDirectory,  ///< the run may not create a file in its directory
  foreignOwner,     ///< a new file could not be given the old one's owner and group
  accessAcl,        ///< a new file could not be given the access ACL whole
};

/// What decides between replacing and writing in place.
struct ReplaceFacts {
  bool characterDevice = false;
  unsigned links = 1;
  bool hasAccessAcl = false;
  bool mayCreateInDirectory = true;
  bool mayGiveOwner = true;
};

/// Why a bulletin with these facts is written in place, or nothing when
/// it is replaced by a new file. The one place this is decided.
std::optional<InPlace> whyInPlace(const ReplaceFacts& facts);

/// A bulletin opened to be written: a new file that takes the old one's
/// place at commit(), or the old file itself, written over from its start.
/// Destroyed uncommitted, it leaves the old bulletin as it was, and nothing
/// of the new file stays.
class FileReplacement {
 public:
  /// Opens the file `name` in `directory` (a walk's) to be replaced; a
  /// missing one is created new. An existing one must be a regular file
  /// or a character device that this process may write: it is opened for
  /// writing, not cut, so that the kernel says. Throws FileFailure.
  FileReplacement(int directory, const std::string& name);
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  /// The descriptor to write the new bulletin to.
  int fd() const { return file_.get(); }
  /// Why it is written in place, or nothing when it replaces the old file.
  std::optional<InPlace> inPlace() const { return inPlace_; }
  /// Puts what was written in the old bulletin's place: renames the new
  /// file over it, or cuts the file written in place to what was written.
  /// Throws FileFailure; the file is closed either way.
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
    posix::Fd directory;
    std::string name;
  };

  std::unique_ptr<HeldSignals> held_;  // outlives the temporary's removal
  Temporary temporary_;
  posix::Fd file_;
  std::optional<InPlace> inPlace_;
  std::string target_;  // the name it replaces
};

}  // namespace kestam
