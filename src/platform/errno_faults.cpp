// SPDX-License-Identifier: MIT
// What each errno means to the host, for an open or create and for a read
// or write: one row per errno, and a fallback row for the rest.
#include "platform/errno_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace kestam {

namespace {

struct FaultRow {
  int error;
  FileFault openOrCreate;
  FileFault readOrWrite;
};

using enum FileFault;

// Rows that only a path operation can meet say deviceError on the other
// side: should a handle operation ever report them, nothing better is known.
constexpr FaultRow kFaultTable[] = {
    // The name is not in its directory; pathNotFound when that is missing too.
    {ENOENT, notFound, deviceError},
    // A name used as a directory is a file: the directory does not exist.
    {ENOTDIR, pathNotFound, deviceError},
    // Too many symbolic links: the path leads to no directory we can reach.
    {ELOOP, pathNotFound, deviceError},
    // A name the system cannot hold is no valid file name.
    {ENAMETOOLONG, badName, badName},
    // Permission bits or an ACL refuse the access.
    {EACCES, accessDenied, accessDenied},
    // An immutable or append-only file, or a sealed one: a refusal of rights.
    {EPERM, accessDenied, accessDenied},
    // The host's programs take a directory opened as a file for a denial of access.
    {EISDIR, accessDenied, accessDenied},
    // Creating a file that is already there is refused, as the host's create-new is.
    {EEXIST, accessDenied, deviceError},
    // The file system is mounted read-only: a write-protected disk.
    {EROFS, writeProtected, writeProtected},
    // Another user of the file or device holds it.
    {EBUSY, sharingViolation, sharingViolation},
    // A running program's image cannot be written: it is in use.
    {ETXTBSY, sharingViolation, sharingViolation},
    // A mandatory lock or a lease of another process stands in the way.
    {EAGAIN, sharingViolation, sharingViolation},
    // This process has no descriptor left.
    {EMFILE, noHandle, noHandle},
    // The system's open-file table is full.
    {ENFILE, noHandle, noHandle},
    // No room: for a new directory entry or inode when creating, for the data
    // when writing.
    {ENOSPC, noDirectoryEntry, diskFull},
    // The quota is spent, which the program sees as the same lack of room.
    {EDQUOT, noDirectoryEntry, diskFull},
    // The file has reached the largest size allowed: no room for more data.
    {EFBIG, deviceError, diskFull},
    // A descriptor that is not open, or not open for what it is used for:
    // a fault of the program itself, which no permission could mend.
    {EBADF, deviceError, deviceError},
    // The device reported a failure of its own.
    {EIO, deviceError, deviceError},
    // A device file whose device is not there, or a socket, which is no file.
    {ENXIO, unknownUnit, unknownUnit},
    // A device file of a kind this system has no driver for.
    {ENODEV, unknownUnit, unknownUnit},
#ifdef ENOMEDIUM
    // A removable drive with no medium in it.
    {ENOMEDIUM, notReady, notReady},
#endif
#ifdef EMEDIUMTYPE
    // A medium of a kind the drive cannot read.
    {EMEDIUMTYPE, unknownMedium, unknownMedium},
#endif
    // A device or remote file system did not answer in time.
    {ETIMEDOUT, deviceTimeout, deviceTimeout},
};

}  // namespace

FileFault faultForErrno(int error, FileOperation operation, bool directoryExists) {
  // They may be one value or two; one row serves both.
  if (error == EWOULDBLOCK) error = EAGAIN;
  const auto found = std::find_if(std::begin(kFaultTable), std::end(kFaultTable),
                                  [error](const FaultRow& row) { return row.error == error; });
  // Anything else is a failure of the device or system we know nothing about.
  if (found == std::end(kFaultTable)) return deviceError;
  const FileFault fault =
      operation == FileOperation::openOrCreate ? found->openOrCreate : found->readOrWrite;
  return fault == notFound && !directoryExists ? pathNotFound : fault;
}

void fail(int error, FileOperation operation, bool directoryExists) {
  throw FileFailure{faultForErrno(error, operation, directoryExists), std::strerror(error)};
}

}  // namespace kestam
