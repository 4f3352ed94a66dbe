// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/errno_faults.h"
#include "platform/posix_file_system.h"
#include "platform/posix_io.h"

namespace kestam::posix_io {
namespace {

using enum FileFault;

// A script of what the system call returns, one entry per call: a count of
// bytes, or minus an errno. After the script the file is at its end.
using Script = std::vector<long>;

// Drives the loops readFully and writeFully with lambdas that stand in for the system calls. A
// lambda plays back a Script entry by entry, turns a negative entry into -1 with errno set, and
// checks that the loop asks for just the bytes still missing. The tests then compare the fault
// caught, the bytes moved and, where a case gives it, the number of calls.
struct ReadCase {
  std::string name;
  Script script;
  std::size_t read;  // when no fault
  std::optional<FileFault> fault;
  // The default is the largest offset, which no read here reaches, so such a case ends with a full
  // buffer, a return of 0 or a fault.
  std::uint64_t end = ~std::uint64_t{0};  // the size last seen, as an offset
  std::size_t calls = 0;                  // when not 0, the calls it must make
};

TEST(PosixIoLoop, ReadFullyResumesWhereTheLastCallStopped) {
  const std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr std::uint64_t kOffset = 10;
  // The buffer holds 8 bytes and reading starts at 10. With the end at 15, a script of 3 and 2
  // stops at 13, asks again, reaches 15 and is done after 2 calls.
  const std::vector<ReadCase> cases = {
      {"one call", {8}, 8, std::nullopt},
      {"short reads", {3, 1, 4}, 8, std::nullopt},
      {"interrupted", {-EINTR, 2, -EINTR, -EINTR, 6}, 8, std::nullopt},
      {"end of file", {3, 2}, 5, std::nullopt},
      {"empty at once", {}, 0, std::nullopt},
      {"error after data", {3, -EIO}, 0, deviceError},
      {"lock conflict", {-EAGAIN}, 0, sharingViolation},
      // A short read that reaches the size last seen is the end: no call
      // more. One that stops before it, or a full one, asks again.
      {"short read at the size seen", {5}, 5, std::nullopt, kOffset + 5, 1},
      {"short read past the size seen", {6}, 6, std::nullopt, kOffset + 5, 1},
      {"short read before the size seen", {3, 2}, 5, std::nullopt, kOffset + 5, 2},
      {"short read before the size seen, then the end", {3}, 3, std::nullopt, kOffset + 5, 2},
      {"full at the size seen", {8}, 8, std::nullopt, kOffset + 8, 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // calls counts the script entries used, made counts the calls themselves, including those
    // after the script that return 0.
    std::size_t calls = 0, made = 0;
    std::uint64_t expectedAt = kOffset;
    const auto read = [&](std::byte* data, std::size_t count, std::uint64_t at) -> long {
      ++made;
      EXPECT_EQ(at, expectedAt);
      // After a first read of 3 bytes, at is 13 and count must be 5: 3 + 5 = 8.
      EXPECT_EQ(at - kOffset + count, 8u) << "the call must ask for the rest of the buffer";
      if (calls == c.script.size()) return 0;
      const long result = c.script[calls++];
      if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
      }
      std::memcpy(data, file.data() + at, static_cast<std::size_t>(result));
      expectedAt += static_cast<std::uint64_t>(result);
      return result;
    };
    // The filler '#' does not occur in the file's text, so a byte counted as read but never stored
    // shows up in the comparison.
    std::vector<std::byte> buffer(8, std::byte{'#'});
    std::optional<FileFault> fault;
    std::size_t n = 0;
    try {
      n = readFully(read, kOffset, buffer, c.end);
    } catch (const FileFailure& failure) {
      fault = failure.fault;
    }
    EXPECT_EQ(fault, c.fault);
    if (c.fault) continue;
    EXPECT_EQ(n, c.read);
    EXPECT_EQ(std::memcmp(buffer.data(), file.data() + kOffset, n), 0);
    if (c.calls != 0) {
      EXPECT_EQ(made, c.calls);
    }
  }
}

TEST(PosixIoLoop, WriteFullyWritesEveryByteInOrder) {
  const std::string bytes = "@X0F@CLS";
  struct Case {
    std::string name;
    Script script;
    std::optional<FileFault> fault;
  };
  const std::vector<Case> cases = {
      {"one call", {8}, std::nullopt},
      {"short writes", {3, -EINTR, 1, 4}, std::nullopt},
      {"device takes nothing", {3, 0}, diskFull},
      {"disk fills", {2, -ENOSPC}, diskFull},
      {"quota", {-EDQUOT}, diskFull},
      {"handle not for writing", {-EBADF}, deviceError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    std::size_t calls = 0;
    const auto write = [&](const std::byte* data, std::size_t count) -> long {
      EXPECT_EQ(written.size() + count, bytes.size()) << "the call must offer the rest";
      // Going past the script is an error here, unlike in the read test. The 0 returned then ends
      // the loop as diskFull, as in the case "device takes nothing".
      if (calls == c.script.size()) {
        ADD_FAILURE() << "called past the script";
        return 0;
      }
      const long result = c.script[calls++];
      if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
      }
      written.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(result));
      return result;
    };
    std::optional<FileFault> fault;
    try {
      writeFully(write, std::as_bytes(std::span(bytes.data(), bytes.size())));
    } catch (const FileFailure& failure) {
      fault = failure.fault;
    }
    EXPECT_EQ(fault, c.fault);
    // The loop must neither stop early nor, after a fault, call again.
    EXPECT_EQ(calls, c.script.size());
    // After a fault just a prefix has been taken, such as "@X" when the disk fills after 2 bytes.
    if (!c.fault) {
      EXPECT_EQ(written, bytes);
    }
  }
}

}  // namespace
}  // namespace kestam::posix_io
