// SPDX-License-Identifier: MIT
#include "platform/posix_fd.h"

#include <unistd.h>

namespace kestam::posix {

void Fd::reset(int fd) {
  // On a self-move, release() has already set fd_ to -1, so nothing is closed and the same
  // descriptor is stored again below.
  if (fd_ >= 0) {
    const int saved = errno;
    closeOnce(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int closeOnce(int fd) {
  if (KESTAM_SYSCALL_ONCE(close, fd) == 0 || errno == EINTR) return 0;
  return -1;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kestam::posix
