// SPDX-License-Identifier: MIT
// Reading extended attributes and ACLs as stored, for the replace to give
// a new bulletin exactly what the old one had.
#include "platform/file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/errno_faults.h"
#include "platform/posix_fd.h"
#include "platform/system_calls.h"

namespace kestam {

namespace {

// Whether this run may give a new file the extended attribute `name`:
// user ones always, the kernel's trusted and security ones as root, and
// of the system's own only the access ACL, which the file's owner sets.
bool maySet(std::string_view name) {
  if (name.starts_with("user.") || name == kAccessAcl) return true;
  return ::geteuid() == 0 && (name.starts_with("trusted.") || name.starts_with("security."));
}

// Reads an attribute whole into `value` by `get(buffer, size)`, which
// behaves as getxattr, again if it grows meanwhile: 0, or the errno that
// stopped it.
template <typename Get>
int readWhole(const Get& get, std::string& value) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile
  }
}

}  // namespace

std::optional<Attributes> attributesOf(int file) {
  Attributes attributes;
  std::string names;
  for (;;) {
    const ssize_t size = KESTAM_SYSCALL(flistxattr, file, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return attributes;
      return std::nullopt;
    }
    if (size == 0) return attributes;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = KESTAM_SYSCALL(flistxattr, file, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!maySet(name)) return std::nullopt;
    std::string value;
    const int error = readAttribute(file, name.c_str(), value);
    if (error == ENODATA) continue;  // removed meanwhile
    if (error != 0) return std::nullopt;
    attributes.emplace_back(std::move(name), std::move(value));
  }
  return attributes;
}

int readAttribute(int file, const char* name, std::string& value) {
  return readWhole(
      [&](char* into, std::size_t size) {
        return KESTAM_SYSCALL(fgetxattr, file, name, into, size);
      },
      value);
}

namespace acl {

std::vector<Entry> entries(std::string_view stored) {
  const auto byte = [&](std::size_t at) -> std::uint32_t {
    return static_cast<unsigned char>(stored[at]);
  };
  std::vector<Entry> found;
  for (std::size_t at = kHeader; at + kEntry <= stored.size(); at += kEntry)
    found.push_back(
        Entry{static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8),
              static_cast<std::uint16_t>(byte(at + 2) | byte(at + 3) << 8),
              byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24});
  return found;
}

}  // namespace acl

std::string createdWith0666(std::string stored) {
  const std::vector<acl::Entry> found = acl::entries(stored);
  const bool hasMask = std::any_of(found.begin(), found.end(),
                                   [](const acl::Entry& entry) { return entry.tag == acl::kMask; });
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::uint16_t tag = found[i].tag;
    // user::, mask:: (group:: without one) and other::
    if (tag == acl::kOwner || tag == acl::kOthers ||
        tag == (hasMask ? acl::kMask : acl::kOwningGroup))
      stored[acl::kHeader + i * acl::kEntry + 2] &= static_cast<char>(~acl::kExecute);
  }
  return stored;
}

// Through /proc, since a descriptor that is a path only takes no
// fgetxattr on every kernel.
std::string defaultAclOf(int directory) {
  const std::string self = posix::procPath(directory);
  std::string acl;
  const int error = readWhole(
      [&](char* into, std::size_t size) {
        return KESTAM_SYSCALL(getxattr, self.c_str(), kDefaultAcl, into, size);
      },
      acl);
  if (error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP) return {};
  if (error != 0) fail(error, FileOperation::readOrWrite);
  return acl;
}

}  // namespace kestam
