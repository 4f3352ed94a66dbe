// SPDX-License-Identifier: MIT
#include "bulletin_replace_e2e.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/posix_fd.h"

namespace kestam::bulletin_replace {

std::vector<std::int16_t> newUsers() {
  std::vector<std::int16_t> values;
  for (const auto& [key, count] : std::vector<std::pair<std::int16_t, int>>{
           {'A', 10}, {'X', 50}, {'K', 80}, {'Y', 20}, {'Z', 40}})
    values.insert(values.end(), static_cast<std::size_t>(count), key);
  return values;
}

std::vector<layout::Row> oldRows() {
  std::vector<layout::Row> rows = layout::builtInRows({{"", "     1", "   5.00", 12},
                                                       {"", "     2", "  10.00", 24},
                                                       {"", "     3", "  15.00", 37},
                                                       {"", "     1", "   5.00", 12},
                                                       {"", "     2", "  10.00", 24},
                                                       {"", "     1", "   5.00", 12},
                                                       {"", "     3", "  15.00", 37}});
  rows.push_back({" Quill      ", "     2", "  10.00", 24});
  rows.push_back({" Fern       ", "     3", "  15.00", 37});
  rows.push_back({" Tarn       ", "     2", "  10.00", 24});
  return rows;
}

std::string kindOf(const std::string& bytes) {
  if (bytes == kOld) return "old";
  if (bytes == kNew) return "new";
  return "neither: " + std::to_string(bytes.size()) + " bytes";
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(entry.path(), dir).string());
  return names;
}

bool isTemporary(const std::string& name) {
  const std::string prefix = "." + kBulletin + ".kestam-";
  return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

pid_t startRun(const std::string& dir, const std::vector<std::string>& straceArgs, int out,
               int asUser) {
  const char* const binary = testing::kestamBinaryFor(asUser);
  std::vector<std::string> words = {"strace"};
  words.insert(words.end(), straceArgs.begin(), straceArgs.end());
  if (asUser >= 0) {
    const passwd* user = ::getpwuid(static_cast<uid_t>(asUser));
    if (user == nullptr) throw std::runtime_error("no name for uid " + std::to_string(asUser));
    words.insert(words.end(), {"-u", user->pw_name});
  }
  words.push_back(binary);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    testing::detachInto(dir.c_str(), out);
    if (straceArgs.empty()) testing::execKestam(binary, asUser);
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execv(kStrace.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

testing::BinaryRun tracedRun(const std::string& dir, const std::vector<std::string>& straceArgs,
                             int asUser) {
  const posix::Fd out = testing::unlinkedTemporaryFile();
  testing::BinaryRun run;
  run.exitStatus = exitStatusOf(startRun(dir, straceArgs, out.get(), asUser), 120s);
  run.output = testing::readFromStart(out.get());
  return run;
}

Trace traceOf(const Host& host, const std::vector<std::string>& inject, int asUser) {
  Trace trace;
  if (kStrace.empty()) return trace;
  const std::string log = host.dir.path() + ".trace";
  std::vector<std::string> args = {
      "-f",
      "-qq",
      "-y",
      "-o",
      log,
      "-e",
      "trace=openat,write,fchmod,fchown,fsync,fdatasync,linkat,/^rename"};
  args.insert(args.end(), inject.begin(), inject.end());
  trace.exitStatus = tracedRun(host.dir.path(), args, asUser).exitStatus;
  std::map<std::string, int> seen;
  std::istringstream lines(readFile(log));
  ::unlink(log.c_str());
  for (std::string line; std::getline(lines, line);) {
    // "PID name(arguments) = result"
    const std::size_t start = line.find_first_not_of("0123456789 ");
    const std::size_t open = line.find('(', start);
    if (start == std::string::npos || open == std::string::npos) continue;
    std::string name = line.substr(start, open - start);
    trace.calls.push_back({name, ++seen[name], line.substr(start)});
  }
  trace.traced = !trace.calls.empty();
  return trace;
}

std::optional<TracedCall> findCall(const std::vector<TracedCall>& calls, const std::string& name,
                                   const std::vector<std::string>& parts) {
  std::optional<TracedCall> found;
  for (const TracedCall& call : calls) {
    if (call.name != name) continue;
    if (!std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return call.line.find(part) != std::string::npos;
        }))
      continue;
    if (found) return std::nullopt;
    found = call;
  }
  return found;
}

std::string renameName(const std::vector<TracedCall>& calls) {
  for (const TracedCall& call : calls)
    if (call.name.starts_with("rename") &&
        call.line.find('"' + kBulletin + "\")") != std::string::npos)
      return call.name;
  return "";
}

std::string injection(const std::string& fault) { return "inject=" + fault; }

std::vector<std::string> noUnnamedFiles(const std::vector<TracedCall>& calls) {
  const auto create = findCall(calls, "openat", {"O_TMPFILE"});
  if (!create) return {};
  return {"-e", injection("openat:error=EOPNOTSUPP:when=" + std::to_string(create->ordinal))};
}

TracedWay tracedWay(const Host& host, bool named, const std::function<void()>& reset, int asUser) {
  TracedWay way{{}, traceOf(host, {}, asUser)};
  if (!named || !way.trace.traced || way.trace.exitStatus != 0) return way;
  way.args = noUnnamedFiles(way.trace.calls);
  reset();
  way.trace = traceOf(host, way.args, asUser);
  return way;
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

void own(const std::string& path, int user, int group, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool changeFlags(const std::string& path, int add, int clear) {
  const posix::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!file.valid() || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = (flags | add) & ~clear;
  return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace kestam::bulletin_replace
