// SPDX-License-Identifier: MIT
#include "platform/posix_fd.h"

#include <unistd.h>

namespace kestam::posix {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace kestam::posix
