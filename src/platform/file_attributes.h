#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The extended attributes a new bulletin is given: the old one's, or, for
// a bulletin made new, the ACL any new file in its directory would get.
namespace kestam {

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

using Attributes = std::vector<std::pair<std::string, std::string>>;

/// The extended attributes of `file` by name, or nothing if one of them
/// cannot be read or is not the run's to set (user ones always, trusted
/// and security ones as root, of the system's own only the access ACL).
/// None where the file system has none.
std::optional<Attributes> attributesOf(int file);

/// The access ACL that a file created with mode 0666 would get from the
/// directory's default ACL `acl`, as stored.
std::string createdWith0666(std::string acl);

/// The default ACL of `directory` (a walk's O_PATH descriptor), read
/// through /proc; empty when it has none or it cannot be read.
std::string defaultAclOf(int directory);

}  // namespace kestam
