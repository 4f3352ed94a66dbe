// SPDX-License-Identifier: MIT
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix_fd.h"

namespace kestam::testing {

/// A fresh pseudo-terminal whose slave end the test keeps open, so that
/// its settings can be read at any time.
class Pty {
 public:
  Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }
  /// The slave's current settings.
  termios settings() const;
  /// Reads what the slave side has written until `done(output())` holds
  /// or `timeout` passes; returns whether it held.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);
  /// Once every writer is done (the child reaped), reads all that they
  /// wrote: a mark written behind it through the slave comes out after it,
  /// and is read and dropped.
  void drain();
  /// Everything read from the master so far.
  const std::string& output() const { return output_; }
  /// Sends bytes as typed keys.
  void type(std::string_view keys);

 private:
  posix::Fd master_;
  posix::Fd slave_;
  std::string output_;
};

/// How the run starts.
struct PtyRunOptions {
  /// Where standard input, output and error go: the terminal, unless a
  /// path is given. Standard error is opened for writing only, as it is (a
  /// FIFO, say).
  std::string stdinPath;
  std::string stdoutPath;
  std::string stderrPath;
  /// In a background process group of the terminal's session, as a shell
  /// starts `kestam &`.
  bool background = false;
  /// Signals ignored when the run starts, as nohup leaves SIGHUP.
  std::vector<int> ignoredSignals;
  /// Standard descriptors the run starts without, as cron or a service
  /// manager may start it.
  std::vector<int> closedDescriptors;
  /// The run's stack limit (ulimit -s) in bytes; 0 leaves it as it is.
  rlim_t stackLimit = 0;
};

/// The built kestam run in `dir` on `pty`, which is its controlling
/// terminal and, by default, its standard input, output and error; without
/// core dumps. In the foreground it is the session leader. In the
/// background a stand-in shell leads the session and holds the foreground;
/// the run is its child in a process group of its own (so not orphaned:
/// SIGTTOU and SIGTTIN would stop it), and the shell ends as the run ends
/// and stops when it stops. Killed on destruction if it is still running.
class PtyRun {
 public:
  PtyRun(Pty& pty, const std::string& dir, const PtyRunOptions& options = {});
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  /// The kestam process, to send signals to.
  pid_t pid() const { return pid_; }
  bool running();
  /// Running, but stopped by a signal.
  bool stopped();
  /// The exit status, 128 + signal number if a signal ended it, or -1 if
  /// it still runs after `timeout`. Keeps reading the terminal meanwhile
  /// and drains it afterwards.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the terminal has left canonical mode, as the key wait
  /// sets it; false after `timeout` or once the run has ended.
  bool waitForKeyWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the run sleeps in read(): at the key wait, with nothing
  /// typed that it could read. False after `timeout` or once it has ended.
  bool waitForBlockedRead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the run holds open a file whose path ends with `name`;
  /// false after `timeout` or once it has ended.
  bool waitForOpenFile(const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the run is stopped by a signal; false after `timeout` or
  /// once it has ended.
  bool waitForStop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  /// Keeps reading the terminal until `holds()`; false after `timeout` or
  /// once the run has ended.
  bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds timeout);

  Pty& pty_;
  pid_t pid_ = -1;
  pid_t child_ = -1;  // the one waited for: the run, or the shell before it
  int status_ = -1;
  bool stopped_ = false;
};

}  // namespace kestam::testing
