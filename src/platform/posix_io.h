// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/errno_faults.h"
#include "platform/system_calls.h"

// The loops around the system's read and write calls, apart so that short
// transfers and interruptions can be tested; inlined, they cost nothing.
namespace kestam::posix_io {

/// Calls `read(data, count, offset)`, which behaves as pread, until
/// `buffer` is full, a call returns 0 (the end of the file), or what was
/// read reaches `end`, the file's size as last seen: a regular file's read
/// gives less than asked only at its end, so one more would only say so.
/// EINTR is retried, any other error throws FileFailure. Returns the bytes
/// read.
template <typename Read>
std::size_t readFully(Read&& read, std::uint64_t offset, std::span<std::byte> buffer,
                      std::uint64_t end = ~std::uint64_t{0}) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto n = posix::retryOnInterrupt(
        [&] { return read(buffer.data() + done, buffer.size() - done, offset + done); });
    if (n < 0) fail(errno, FileOperation::readOrWrite);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (offset + done >= end) break;
  }
  return done;
}

/// Calls `write(data, count)`, which behaves as write, until all of
/// `bytes` is written; EINTR is retried, any other error throws
/// FileFailure, and a call that takes nothing is a full disk. Where
/// `mayRetry(error)` says so, a failure is not thrown and the write is made
/// again.
template <typename Write, typename MayRetry>
void writeFully(Write&& write, std::span<const std::byte> bytes, MayRetry&& mayRetry) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n =
        posix::retryOnInterrupt([&] { return write(bytes.data() + done, bytes.size() - done); });
    const int error = n < 0 ? errno : ENOSPC;
    if (n <= 0 && mayRetry(error)) continue;
    if (n <= 0) fail(error, FileOperation::readOrWrite);
    done += static_cast<std::size_t>(n);
  }
}

template <typename Write>
void writeFully(Write&& write, std::span<const std::byte> bytes) {
  writeFully(write, bytes, [](int) { return false; });
}

}  // namespace kestam::posix_io
