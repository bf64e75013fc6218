/*
 * Stores each kept job as one file: a version line, a one-line JSON header, the raw print data and
 * a fixed-length checksum trailer over all that precedes it. write() encodes and saves a job, and
 * remove() deletes its file. load() decodes the folder into jobs in arrival order but leaves their
 * data on disk, where read() fetches it and checks the file again. Paths are built from the job id
 * alone, so the name of a file must agree with the id inside it.
 */
#include "printagent/jobs/spool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/strings.h"

namespace printagent::jobs {

namespace {

constexpr std::string_view kVersionLine = "marvek-print job 1\n";
constexpr std::string_view kChecksumMark = "\nsha256 ";
constexpr std::size_t kChecksumHex = 64;
// 8 + 64 + 1 = 73 bytes, the last one the closing newline. Being fixed, the trailer is found by
// counting back from the end, whatever bytes the print data holds.
constexpr std::size_t kTrailerBytes = kChecksumMark.size() + kChecksumHex + 1;
constexpr std::string_view kJobSuffix = ".job";

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte: the 32 bytes of a SHA-256 give the 64 of kChecksumHex.
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += base::strformat("%02x", digest[i]);
  return hex;
}

std::int64_t millisOf(SystemClock::time_point t) {
  // Finer parts of the arrival time are lost in the file, so after a restart jobs of the same
  // millisecond are ordered by id.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string encodeJobFile(const KeptJob& job, std::string_view data) {
  const nlohmann::json header = {
      {"id", job.id},
      {"received_ms", millisOf(job.received)},
      {"queue_seconds", job.queueSeconds},
      {"conn_type", job.target.connType},
      {"address", job.target.address},
      {"port", job.target.port},
      {"printer_name", job.target.name},
      {"from_page", job.target.printerAddressesOnly},  // its retries keep to printer addresses
      {"line", job.line},
      {"idempotency_key", job.idempotencyKey},
      {"body_hash", job.bodyHash},
      {"bytes", data.size()},
  };
  std::string out(kVersionLine);
  // Replaced, not refused: the texts came through the request decoder, but
  // the file must not be lost over one byte.
  out += header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  out.append(data);
  // Taken before the trailer is added, so it covers version line, header and data; decodeJobFile()
  // must hash exactly the same span.
  const std::string sum = sha256Hex(out);
  out += kChecksumMark;
  out += sum;
  out += '\n';
  return out;
}

base::Result<KeptJob> decodeJobFile(std::string_view file, std::string* data) {
  // The size is checked first, since the subtraction below would wrap around on a file shorter
  // than the trailer.
  if (file.size() < kVersionLine.size() + kTrailerBytes || !file.starts_with(kVersionLine)) {
    return base::Error("not a job file");
  }
  const std::string_view body = file.substr(0, file.size() - kTrailerBytes);
  const std::string_view trailer = file.substr(body.size());
  if (!trailer.starts_with(kChecksumMark) || trailer.back() != '\n' ||
      trailer.substr(kChecksumMark.size(), kChecksumHex) != sha256Hex(body)) {
    return base::Error("checksum mismatch");
  }
  // JSON escapes newlines inside strings and the header is written without indentation, so the
  // first newline after the version line ends it. Later ones belong to the print data.
  const std::size_t headerEnd = body.find('\n', kVersionLine.size());
  if (headerEnd == std::string_view::npos) return base::Error("no header");
  const auto header = nlohmann::json::parse(body.substr(kVersionLine.size(), headerEnd - kVersionLine.size()),
                                            nullptr, /*allow_exceptions=*/false);
  // A parse that fails gives a discarded value instead of throwing, and that is no object either.
  if (!header.is_object()) return base::Error("header is not JSON");
  KeptJob job;
  // at() throws on a missing field and get() on one of the wrong type; both end as an error for
  // this one file.
  try {
    job.id = header.at("id").get<std::string>();
    job.received = SystemClock::time_point(std::chrono::milliseconds(header.at("received_ms").get<std::int64_t>()));
    job.queueSeconds = header.at("queue_seconds").get<std::int64_t>();
    // Parsed as a request's fields are, so a file names no printer a
    // request could not.
    base::Result<printer::Target> target = printer::parseTarget(
        header.at("conn_type").get<std::string>(), header.at("address").get<std::string>(),
        header.at("port").get<std::int64_t>(), header.at("printer_name").get<std::string>(),
        header.at("from_page").get<bool>());
    if (!target.ok()) return base::Error::wrap("header", target.error());
    job.target = std::move(*target);
    job.line = header.at("line").get<std::string>();
    job.idempotencyKey = header.at("idempotency_key").get<std::string>();
    job.bodyHash = header.at("body_hash").get<std::string>();
    job.bytes = header.at("bytes").get<std::uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("header: ") + e.what());
  }
  const std::string_view bytes = body.substr(headerEnd + 1);
  // Empty print data passes if the header says 0 bytes. An empty id or line does not: the id names
  // the file and the line is the job's place in the queue.
  if (bytes.size() != job.bytes || job.id.empty() || job.line.empty()) return base::Error("header does not match");
  if (data != nullptr) data->assign(bytes);
  return job;
}

std::string Spool::pathOf(const std::string& id) const { return base::joinPath(dir_, id + std::string(kJobSuffix)); }

base::Error Spool::write(const KeptJob& job, std::string_view data) const {
  // Made on each write, so the folder need not exist before the first job is kept.
  if (base::Error err = makeSpoolDir(dir_)) return err;
  return base::writeFileAtomic(pathOf(job.id), encodeJobFile(job, data), 0600);
}

base::Result<std::string> Spool::read(const KeptJob& job) const {
  const base::Result<std::string> file = base::readFile(pathOf(job.id));
  if (!file.ok()) return file.error();
  std::string data;
  // The whole file is verified again, so damage since load() or write() gives an error instead of
  // a garbled ticket. The decoded header is dropped; the caller keeps its own job.
  const base::Result<KeptJob> decoded = decodeJobFile(*file, &data);
  if (!decoded.ok()) return base::Error::wrap("spool file " + pathOf(job.id), decoded.error());
  return data;
}

void Spool::remove(const std::string& id) const {
  // Best effort: a file that cannot be removed is printed again at the
  // next start at worst, which at least once allows.
  (void)base::removeFile(pathOf(id));
}

Spool::Loaded Spool::load() const {
  Loaded out;
  const base::Result<std::vector<std::string>> names = base::listFiles(dir_);
  if (!names.ok()) return out;  // no folder yet: nothing kept
  for (const std::string& name : *names) {
    const std::string path = base::joinPath(dir_, name);
    // Tested before the suffix: a name like "a.job.tmp-1" does not end in ".job", so the next
    // check would pass over it and leave it lying there.
    if (name.find(std::string(kJobSuffix) + ".tmp-") != std::string::npos) {
      (void)base::removeFile(path);
      continue;
    }
    if (!name.ends_with(kJobSuffix)) continue;
    const base::Result<std::string> file = base::readFile(path);
    // Null for the data: the file is checked in full, but only the job's description stays in
    // memory.
    base::Result<KeptJob> job = file.ok() ? decodeJobFile(*file, nullptr) : base::Result<KeptJob>(file.error());
    // read() and remove() go by the id, so a copy of a.job named b.job would load the same job
    // twice, and removing the job would leave b.job behind.
    if (job.ok() && pathOf(job->id) != path) job = base::Error("named for another job");
    if (!job.ok()) {
      (void)base::renameFile(path, path + ".bad");
      // With ".bad" added, the name no longer ends in ".job", so a later start passes over it. The
      // other files still load.
      out.bad.push_back(name + ": " + job.error().text());
      continue;
    }
    out.jobs.push_back(std::move(*job));
  }
  // Oldest first, the reverse of Registry::list(), since the first job of a line is the one tried.
  std::sort(out.jobs.begin(), out.jobs.end(), [](const KeptJob& a, const KeptJob& b) {
    return a.received != b.received ? a.received < b.received : a.id < b.id;
  });
  return out;
}

}  // namespace printagent::jobs
