// Kept jobs on disk: one file per job in the spool folder, holding what is
// needed to print it again and a checksum, written so that a crash leaves
// either the whole file or none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"
#include "printagent/jobs/job.h"

namespace printagent::jobs {

// The file's bytes: a version line, the job's header as one line of JSON,
// the job's bytes, and a SHA-256 of all that before it.
std::string encodeJobFile(const KeptJob& job, std::string_view data);
// The job of a file, with its bytes in *data when data is given; an error
// for a file that fails its checksum or cannot be read as a job.
base::Result<KeptJob> decodeJobFile(std::string_view file, std::string* data);

class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Durable when it returns without error: written to a temporary file,
  // flushed, renamed, and the folder flushed.
  base::Error write(const KeptJob& job, std::string_view data) const;
  // The job's bytes, checked against the checksum again.
  base::Result<std::string> read(const KeptJob& job) const;
  void remove(const std::string& id) const;

  struct Loaded {
    std::vector<KeptJob> jobs;  // in arrival order
    std::vector<std::string> bad;  // "<file>: <why>" of each file renamed aside with .bad
  };
  // The folder's jobs. A file that cannot be read as a job is renamed aside
  // with .bad; a temporary file left by a crash is removed (its job was
  // never acknowledged).
  Loaded load() const;

  std::string pathOf(const std::string& id) const;

 private:
  std::string dir_;
};

// Creates the spool folder, readable by its owner only.
base::Error makeSpoolDir(const std::string& dir);

}  // namespace printagent::jobs
