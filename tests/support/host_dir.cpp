#include "host_dir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestam::testing {

HostDir::HostDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestam-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged runs must be able to enter it; only its owner may write
  // it, as a privileged run demands.
  std::filesystem::permissions(path_, static_cast<std::filesystem::perms>(0755));
}

void HostDir::giveTo(int user) const {
  if (::chown(path_.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) != 0)
    throw std::runtime_error("cannot give " + path_ + " away");
}

HostDir::~HostDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void HostDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string HostDir::read(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool HostDir::exists(const std::string& name) const {
  return std::filesystem::exists(std::filesystem::symlink_status(*this / name));
}

namespace {

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

BinaryRun runKestam(const std::string& dir, int asUser) {
  const char* const binary = kestamBinaryFor(asUser);
  char outPath[] = "/tmp/kestam-out-XXXXXX";
  char errPath[] = "/tmp/kestam-err-XXXXXX";
  const int out = mkstemp(outPath);
  const int err = mkstemp(errPath);
  if (out < 0 || err < 0) throw std::runtime_error("mkstemp failed");
  const pid_t child = fork();
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // No controlling terminal, so that screen control has nowhere to go.
    setsid();
    if (chdir(dir.c_str()) != 0) _exit(126);
    execKestam(binary, asUser);
  }
  int status = 0;
  waitpid(child, &status, 0);
  BinaryRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = readAll(outPath);
  run.errors = readAll(errPath);
  ::close(out);
  ::close(err);
  ::unlink(outPath);
  ::unlink(errPath);
  return run;
}

}  // namespace kestam::testing
