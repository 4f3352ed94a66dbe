#include "host_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestam::testing {

HostDir::HostDir() : HostDir(std::filesystem::temp_directory_path().string()) {}

HostDir::HostDir(const std::string& base) {
  std::string pattern = (std::filesystem::path(base) / "kestam-XXXXXX").string();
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

BinaryRun runKestam(const std::string& dir, int asUser, unsigned hangGuardSeconds) {
  const char* const binary = kestamBinaryFor(asUser);
  char outPath[] = "/tmp/kestam-out-XXXXXX";
  char errPath[] = "/tmp/kestam-err-XXXXXX";
  const posix::Fd out(mkstemp(outPath));
  const posix::Fd err(mkstemp(errPath));
  if (!out.valid() || !err.valid()) throw std::runtime_error("mkstemp failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // No controlling terminal, so that screen control has nowhere to go.
  if (child == 0) {
    // A pending alarm survives the exec.
    if (hangGuardSeconds > 0) ::alarm(hangGuardSeconds);
    execKestamIn(dir.c_str(), binary, asUser, out.get(), err.get());
  }
  BinaryRun run;
  run.exitStatus = exitStatusOf(child);
  run.output = readAll(outPath);
  run.errors = readAll(errPath);
  ::unlink(outPath);
  ::unlink(errPath);
  return run;
}

BoundSocket::BoundSocket(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!socket_.valid() || path.size() >= sizeof address.sun_path)
    throw std::runtime_error("no socket for " + path);
  path.copy(address.sun_path, path.size());
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind a socket at " + path);
}

}  // namespace kestam::testing
