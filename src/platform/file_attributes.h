// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The extended attributes a new bulletin is given: the old one's, or, for
// a bulletin made new, the ACL any new file in its directory would get.
namespace kestam {

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

/// An ACL as the kernel stores it in its extended attribute: a 4-byte
/// version, then 8-byte entries of tag, permissions and id, little-endian.
namespace acl {

inline constexpr std::size_t kHeader = 4, kEntry = 8;
inline constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kGroup = 0x08,
                               kMask = 0x10, kOthers = 0x20;
inline constexpr std::uint16_t kWrite = 0x2, kExecute = 0x1;

struct Entry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;  ///< the user or group of a named entry
};

/// The entries of the stored ACL `stored`, in order.
std::vector<Entry> entries(std::string_view stored);

}  // namespace acl

using Attributes = std::vector<std::pair<std::string, std::string>>;

/// The extended attributes of `file` by name, or nothing if one of them
/// cannot be read or is not the run's to set (user ones always, trusted
/// and security ones as root, of the system's own only the access ACL).
/// None where the file system has none.
std::optional<Attributes> attributesOf(int file);

/// Reads `file`'s extended attribute `name` whole into `value`, again if
/// it grows meanwhile: 0, or the errno that stopped it (ENODATA where
/// there is none, ENOTSUP where the file system has none).
int readAttribute(int file, const char* name, std::string& value);

/// The access ACL that a file created with mode 0666 would get from the
/// directory's default ACL `acl`, as stored.
std::string createdWith0666(std::string acl);

/// The default ACL of `directory` (a descriptor of it, open for reading
/// or as a path only), as readAttribute reads one, through /proc so that
/// either kind of descriptor serves; empty when it has none or the file
/// system has no ACLs. Throws FileFailure for any other error.
std::string defaultAclOf(int directory);

}  // namespace kestam
