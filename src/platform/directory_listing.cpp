// SPDX-License-Identifier: MIT
#include "platform/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix_fd.h"

namespace kestam {

posix::Fd openForListing(int directory) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  posix::Fd listed(KESTAM_SYSCALL(openat, directory, ".", kFlags | O_NOATIME));
  if (!listed.valid() && errno == EPERM)
    listed = posix::Fd(KESTAM_SYSCALL(openat, directory, ".", kFlags));
  return listed;
}

Listing listDirectory(int directory, const std::function<bool(std::string_view name)>& offer) {
  const posix::Fd listed = openForListing(directory);
  if (!listed.valid()) return Listing{};
  return listEntries(listed.get(), offer);
}

Listing listEntries(int readable, const std::function<bool(std::string_view name)>& offer) {
  // A page: a hundred or so entries a call, and the batch lies in stack
  // the run has touched already, where a larger one would cost a fresh
  // page's fault on every run for directories that are seldom that big.
  alignas(dirent64) char batch[4 * 1024];
  for (;;) {
    const ssize_t got = KESTAM_SYSCALL(getdents64, readable, batch, sizeof batch);
    if (got < 0) return Listing{errno};
    if (got == 0) return Listing{};
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      at += entry->d_reclen;
      if (offer(std::string_view(entry->d_name, std::strlen(entry->d_name)))) return Listing{};
    }
  }
}

}  // namespace kestam
