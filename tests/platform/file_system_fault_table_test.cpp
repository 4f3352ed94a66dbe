/*
 * Pins the fault that each errno stands for, once for opening or creating and once for reading or
 * writing. All three tests draw on one table of expectations: the first looks up every row, the
 * second asks the implementation which errnos it knows and wants each of them in the table, and
 * the third repeats the lookups with the directory reported missing. An errno newly listed by the
 * implementation therefore fails here until it gets a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/posix_file_system.h"

namespace kestam {
namespace {

using enum FileFault;

// The two faults are kept apart because the operation can change the meaning: ENOSPC is
// noDirectoryEntry when opening but diskFull when writing.
struct Row {
  int error;
  FileFault whenOpening;
  FileFault whenReadingOrWriting;
};

// What each errno must mean, written from the failure tables of the phases.
const std::vector<Row> kExpected = {
    {ENOENT, notFound, deviceError},
    {ENOTDIR, pathNotFound, deviceError},
    {ELOOP, pathNotFound, deviceError},
    {ENAMETOOLONG, badName, badName},
    {EACCES, accessDenied, accessDenied},
    {EPERM, accessDenied, accessDenied},
    {EISDIR, accessDenied, accessDenied},
    {EEXIST, accessDenied, deviceError},
    {EROFS, writeProtected, writeProtected},
    {EBUSY, sharingViolation, sharingViolation},
    {ETXTBSY, sharingViolation, sharingViolation},
    {EAGAIN, sharingViolation, sharingViolation},
    {EWOULDBLOCK, sharingViolation, sharingViolation},
    {EMFILE, noHandle, noHandle},
    {ENFILE, noHandle, noHandle},
    {ENOSPC, noDirectoryEntry, diskFull},
    {EDQUOT, noDirectoryEntry, diskFull},
    {EFBIG, deviceError, diskFull},
    {EIO, deviceError, deviceError},
    {EBADF, deviceError, accessDenied},
    {ENXIO, unknownUnit, unknownUnit},
    {ENODEV, unknownUnit, unknownUnit},
    {ENOMEDIUM, notReady, notReady},
    {EMEDIUMTYPE, unknownMedium, unknownMedium},
    {ETIMEDOUT, deviceTimeout, deviceTimeout},
    // No row of their own: the fallback.
    {0, deviceError, deviceError},
    {EINVAL, deviceError, deviceError},
    {ESPIPE, deviceError, deviceError},
    {-1, deviceError, deviceError},
    {100000, deviceError, deviceError},
};

TEST(FaultForErrno, EveryRowAndTheFallback) {
  for (const Row& row : kExpected) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(faultForErrno(row.error, FileOperation::openOrCreate), row.whenOpening);
    EXPECT_EQ(faultForErrno(row.error, FileOperation::readOrWrite), row.whenReadingOrWriting);
  }
}

// The check goes one way only, because the fallback rows, such as EINVAL, have no counterpart in
// the implementation's table. EAGAIN and EWOULDBLOCK may be the same number, and a repeated row
// does no harm to this search.
TEST(FaultForErrno, EveryRowOfTheTableIsExpectedAbove) {
  for (const int error : errnosWithFaultRow()) {
    EXPECT_TRUE(std::any_of(kExpected.begin(), kExpected.end(),
                            [error](const Row& row) { return row.error == error; }))
        << "errno " << error << " has a row that no case checks";
  }
}

TEST(FaultForErrno, MissingDirectoryTurnsOnlyNotFoundIntoPathNotFound) {
  for (const Row& row : kExpected) {
    SCOPED_TRACE(row.error);
    const FileFault opening = faultForErrno(row.error, FileOperation::openOrCreate, false);
    // ENOENT turns from notFound into pathNotFound here, while ENOTDIR, already pathNotFound,
    // stays as it is.
    EXPECT_EQ(opening, row.whenOpening == notFound ? pathNotFound : row.whenOpening);
    EXPECT_EQ(faultForErrno(row.error, FileOperation::readOrWrite, false),
              row.whenReadingOrWriting);
  }
}

}  // namespace
}  // namespace kestam
