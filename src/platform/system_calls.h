// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <type_traits>

// The one way the file layer calls the system: each call goes through
// KESTAM_SYSCALL, which retries it while a signal cuts it short and lets a
// test fail any one of them in-process, as if the kernel had (see
// systemCallFault). Only the C++ standard library here, so that including
// this pulls no system header along.
namespace kestam::posix {

/// The system calls the file layer makes, by the names it calls them by
/// (`syscall`: openat2, which the C library does not wrap).
// clang-format off
#define KESTAM_SYSTEM_CALLS(X)                                                    \
  X(open) X(openat) X(fstat) X(fstatat) X(readlinkat) X(getcwd) X(getdents64)    \
  X(fcntl) X(getxattr) X(fgetxattr) X(fsetxattr) X(flistxattr)        \
  X(fremovexattr) X(pread) X(write) X(lseek) X(ftruncate) X(fdatasync) X(fsync)  \
  X(fchown) X(fchmod) X(linkat) X(renameat) X(unlinkat) X(close)                  \
  X(fstatvfs) X(fstatfs) X(faccessat) X(getrandom) X(getgroups) X(umask)         \
  X(syscall) X(statx) X(ioctl)
// clang-format on

enum class SystemCall : unsigned char {
#define KESTAM_SYSTEM_CALL(name) name,
  KESTAM_SYSTEM_CALLS(KESTAM_SYSTEM_CALL)
#undef KESTAM_SYSTEM_CALL
};

/// The call's name, as in KESTAM_SYSTEM_CALLS.
const char* systemCallName(SystemCall call);

/// A test's say over the calls: given the call about to be made, the errno
/// it is to fail with instead, or 0 to make it. Null (always, outside
/// tests) makes every call.
using SystemCallFault = int (*)(SystemCall call);
inline SystemCallFault systemCallFault = nullptr;

template <typename Result>
constexpr Result failedResult() {
  if constexpr (std::is_pointer_v<Result>)
    return nullptr;
  else
    return static_cast<Result>(-1);
}

/// Whether the call has done its work even when it fails: a close that
/// fails has let the descriptor go all the same (Linux), so a test's fault
/// on it comes after the call, or every such test would leak it.
constexpr bool doneEvenWhenFailed(SystemCall call) { return call == SystemCall::close; }

/// Makes `call` once, unless a test has it fail: then errno is that
/// fault's and the result the call's failure value (-1 or null). Outside
/// tests this costs one load and one branch that always goes one way.
template <typename Call>
auto callOnce(SystemCall which, Call&& call) -> decltype(call()) {
  if (systemCallFault != nullptr) [[unlikely]] {
    if (const int error = systemCallFault(which); error != 0) {
      if (doneEvenWhenFailed(which)) static_cast<void>(call());
      errno = error;
      return failedResult<decltype(call())>();
    }
  }
  return call();
}

/// Calls `call` again for as long as it fails with EINTR, and gives back
/// its first other result: a signal that cuts a system call short is no
/// failure of it. Not for close(), which must never be made twice. Adds no
/// allocation or lock, so it is as async-signal-safe as the call is, and
/// signal handlers may use it.
template <typename Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result == failedResult<decltype(call())>() && errno == EINTR)) return result;
  }
}

/// callOnce, retried on EINTR.
template <typename Call>
auto callRetried(SystemCall which, Call&& call) -> decltype(call()) {
  return retryOnInterrupt([&] { return callOnce(which, call); });
}

}  // namespace kestam::posix

/// Calls the system's `name` with the arguments, retried on EINTR; see
/// callRetried.
#define KESTAM_SYSCALL(name, ...)                                 \
  ::kestam::posix::callRetried(::kestam::posix::SystemCall::name, \
                               [&] { return ::name(__VA_ARGS__); })
/// As KESTAM_SYSCALL, made once whatever it returns (close).
#define KESTAM_SYSCALL_ONCE(name, ...) \
  ::kestam::posix::callOnce(::kestam::posix::SystemCall::name, [&] { return ::name(__VA_ARGS__); })
