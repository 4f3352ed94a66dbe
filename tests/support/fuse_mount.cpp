// SPDX-License-Identifier: MIT
#include "fuse_mount.h"

#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>

#include "spawn.h"

namespace kestam::testing {

namespace {

const std::string kBindfs = onPath("bindfs");
constexpr long kFuseType = 0x65735546;

}  // namespace

BindfsMount::BindfsMount(const std::string& source, const std::string& target,
                         const std::vector<std::string>& options)
    : target_(target) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    whyNot_ = "no /dev/fuse to use here";
    return;
  }
  if (kBindfs.empty()) {
    whyNot_ = "bindfs is not installed (Debian packages bindfs and fuse3)";
    return;
  }
  std::vector<std::string> words{kBindfs};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(source);
  words.push_back(target);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    detachInto("/");
    ::execv(kBindfs.c_str(), argv.data());
    _exit(127);
  }
  // bindfs returns once the file system is mounted, and serves it from a
  // process of its own.
  const int status = exitStatusOf(child, std::chrono::minutes(1));
  mountedAny_ = status == 0;
  struct statfs mounted {};
  if (status != 0 || ::statfs(target.c_str(), &mounted) != 0 || mounted.f_type != kFuseType)
    whyNot_ = "bindfs could not mount here (exit status " + std::to_string(status) + ")";
}

BindfsMount::~BindfsMount() {
  // Detached at once, busy or not; its server then ends.
  if (mountedAny_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace kestam::testing
