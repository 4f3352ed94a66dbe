// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>

#include "platform/system_calls.h"

// Small tools for code that calls POSIX directly. Only the C++ standard
// library here, so that including this pulls no system header along.
namespace kestam::posix {

/// Owns one file descriptor and closes it when it goes, on every path out,
/// unless it was released. A failure to close is not reported here: the
/// descriptor is gone all the same. Keeps errno as it was, so that an
/// error being reported is not overwritten by the close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Closes `fd`, which is gone afterwards whatever this returns: after
/// EINTR too (Linux), so that is no failure, and a retry could close a
/// descriptor someone else has just been given. 0, or -1 with errno set.
int closeOnce(int fd);

/// "/proc/self/fd/N": a path to the very file `fd` holds open, for calls
/// that take only a path.
std::string procPath(int fd);

}  // namespace kestam::posix
