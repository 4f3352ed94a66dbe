// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

#include "platform/posix_fd.h"

// Listing a directory: every entry's name, read in large batches straight
// from the kernel, with nothing kept between them.
namespace kestam {

/// `directory` (a descriptor, or AT_FDCWD) opened again for reading, to be
/// listed. A listing is the run's own business and no read of the host's,
/// so it leaves the access time where the run may (O_NOATIME: the owner
/// and root); elsewhere the open is made again without it. An invalid Fd
/// and errno where it cannot be opened for reading.
posix::Fd openForListing(int directory);

/// How a listing ended.
struct Listing {
  int error = 0;  ///< the errno that cut the listing short, or 0
};

/// Offers each entry's name in `directory` (a descriptor of it, which may
/// be an O_PATH one), "." and ".." included, to `offer`, until `offer`
/// returns true or the entries run out.
Listing listDirectory(int directory, const std::function<bool(std::string_view name)>& offer);

/// The same for a directory opened for reading as `readable`, from where
/// its offset stands: its first entry for a descriptor that nothing has
/// read yet. The descriptor is the caller's own; no other is opened.
Listing listEntries(int readable, const std::function<bool(std::string_view name)>& offer);

}  // namespace kestam
