// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace kestam::testing {

/// `source` shown at `target` through bindfs, with bindfs's `options`
/// (`-u 65532`, `-o allow_other`), for the life of the object, which
/// unmounts it whatever happens. Needs root, /dev/fuse and bindfs.
class BindfsMount {
 public:
  BindfsMount(const std::string& source, const std::string& target,
              const std::vector<std::string>& options);
  ~BindfsMount();
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  bool mounted() const { return whyNot_.empty(); }
  /// Why it is not mounted, for a test's skip.
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string target_;
  std::string whyNot_;
  bool mountedAny_ = false;  // bindfs said it mounted something there
};

}  // namespace kestam::testing
