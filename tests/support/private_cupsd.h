// A CUPS scheduler of the test's own: its configuration, spool and socket
// live in a temporary folder, it listens only on a local socket, browses
// nothing, and ends with the object. The system's CUPS is never touched.
//
// Usage (as root, with Debian's cups package installed):
//   testsupport::PrivateCupsd cupsd;
//   if (std::string why = cupsd.start(); !why.empty()) skipOrFail(why);
//   // CUPS_SERVER now names the private socket, for libcups in this process
//   // (threads that have not used libcups yet) and for child processes.
//   cupsd.addRawQueue("receipts", "socket://127.0.0.1:" + std::to_string(port));
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class PrivateCupsd {
 public:
  PrivateCupsd();
  ~PrivateCupsd();  // stops the scheduler and removes its folder
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // Starts cupsd in the foreground as a child, waits until its socket
  // answers and sets CUPS_SERVER to it. Returns why it could not ("" = ok).
  std::string start();

  // Adds an enabled raw queue (no driver, so jobs pass unchanged) sending to
  // the device URI, through lpadmin. Returns lpadmin's complaint ("" = ok).
  std::string addRawQueue(const std::string& name, const std::string& deviceUri);

  const std::string& socketPath() const { return socketPath_; }
  // The scheduler's error log, for diagnostics when a test fails.
  std::string errorLog() const;

 private:
  TempDir dir_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
