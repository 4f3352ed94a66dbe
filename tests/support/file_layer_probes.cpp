// SPDX-License-Identifier: MIT
#include "file_layer_probes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix_fd.h"
#include "spawn.h"

namespace kestam::testing {

// The directory goes with the Location.
ReadFile openByPath(FileSystem& files, std::string_view path, OpenMode mode) {
  return files.open(files.locate(path), mode);
}

PendingReplacement replaceByPath(FileSystem& files, std::string_view path) {
  return files.beginReplace(files.locate(path));
}

void useAndClose(FileSystem& files, const Location& at, Use use) {
  if (use == Use::replace) {
    files.beginReplace(at).commit();
    return;
  }
  files.open(at, use == Use::readTrusted ? OpenMode::readTrusted : OpenMode::readOnly).close();
}

void useAndClose(FileSystem& files, std::string_view path, Use use) {
  useAndClose(files, files.locate(path), use);
}

std::optional<FileFailure> failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

std::optional<FileFault> faultOf(const std::function<void()>& action) {
  const auto failure = failureOf(action);
  return failure ? std::optional(failure->fault) : std::nullopt;
}

bool useUpDescriptors() {
  // Not 0: at a limit of 0 even a duplicate to descriptor 0 is "invalid",
  // which no process that has run out of descriptors meets.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Standard input may be closed; a descriptor of our own is not.
  const int any = ::open("/", O_RDONLY | O_CLOEXEC);
  if (any < 0) return errno == EMFILE;
  while (::fcntl(any, F_DUPFD_CLOEXEC, 0) >= 0) {
  }
  return errno == EMFILE;
}

std::optional<FileFailure> failureInChild(const std::function<bool()>& prepare,
                                          const std::function<void()>& action) {
  // Statuses from 100 up carry the result, apart from what a child that
  // dies some other way exits with.
  constexpr int kSucceeded = 100;
  constexpr int kFault = 101;
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  posix::Fd reading(ends[0]);
  posix::Fd writing(ends[1]);
  const int status = statusInChild([&] {
    if (!prepare()) return 2;
    const auto failure = failureOf(action);
    if (!failure) return kSucceeded;
    const std::string& reason = failure->reason;
    if (::write(writing.get(), reason.data(), reason.size()) != static_cast<ssize_t>(reason.size()))
      return 3;
    return kFault + static_cast<int>(failure->fault);
  });
  writing.reset();
  std::string reason;
  char bytes[256];
  for (ssize_t got; (got = posix::retryOnInterrupt(
                         [&] { return ::read(reading.get(), bytes, sizeof bytes); })) > 0;)
    reason.append(bytes, static_cast<std::size_t>(got));
  if (status < kSucceeded || status > 125) {
    ADD_FAILURE() << "the child failed on its own, exit status " << status;
    return std::nullopt;
  }
  if (status == kSucceeded) return std::nullopt;
  return FileFailure{static_cast<FileFault>(status - kFault), reason};
}

}  // namespace kestam::testing
