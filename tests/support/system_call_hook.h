// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <utility>

#include "platform/system_calls.h"

namespace kestam::testing {

/// Shows `hook` each system call the file layer is about to make, for as
/// long as it lives (posix::systemCallFault): the hook gives the errno the
/// call is to fail with, or 0 to let it be made, and may first act as
/// another process would in a race (swap the file at the name, take a
/// lock), with calls of its own that the hook does not see.
class SystemCallHook {
 public:
  using Hook = std::function<int(posix::SystemCall call)>;

  explicit SystemCallHook(Hook hook) {
    active() = std::move(hook);
    posix::systemCallFault = [](posix::SystemCall call) { return active()(call); };
  }
  ~SystemCallHook() {
    posix::systemCallFault = nullptr;
    active() = nullptr;
  }
  SystemCallHook(const SystemCallHook&) = delete;
  SystemCallHook& operator=(const SystemCallHook&) = delete;

 private:
  static Hook& active() {
    static Hook hook;
    return hook;
  }
};

}  // namespace kestam::testing
