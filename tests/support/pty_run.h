#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kestam::testing {

/// A fresh pseudo-terminal whose slave end the test keeps open, so that
/// its settings can be read at any time.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  /// The slave's current settings.
  termios settings() const;
  /// Reads what the slave side has written until `done(output())` holds
  /// or `timeout` passes; returns whether it held.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);
  /// Reads until nothing more arrives for `quiet`.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  /// Everything read from the master so far.
  const std::string& output() const { return output_; }
  /// Sends bytes as typed keys.
  void type(std::string_view keys);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string output_;
};

/// Where the run's standard input and output go: the terminal, unless a
/// path is given.
struct PtyRunOptions {
  std::string stdinPath;
  std::string stdoutPath;
};

/// The built kestam run in `dir` as the session leader on `pty`, which is
/// its controlling terminal and, by default, its standard input, output
/// and error. Killed on destruction if it is still running.
class PtyRun {
 public:
  PtyRun(Pty& pty, const std::string& dir, const PtyRunOptions& options = {});
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  /// The exit status, 128 + signal number if a signal ended it, or -1 if
  /// it still runs after `timeout`. Keeps reading the terminal meanwhile
  /// and drains it afterwards.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the terminal has left canonical mode, as the key wait
  /// sets it; false after `timeout`.
  bool waitForKeyWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Pty& pty_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kestam::testing
