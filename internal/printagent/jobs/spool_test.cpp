// The spool's files: what a kept job needs survives the trip to disk, and a
// damaged file is put aside without holding back the others.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "printagent/base/files.h"
#include "printagent/jobs/spool.h"
#include "tests/support/temp_dir.h"

namespace printagent::jobs {
namespace {

KeptJob sampleJob(const std::string& id, std::int64_t receivedMs) {
  KeptJob job;
  job.id = id;
  job.received = SystemClock::time_point(std::chrono::milliseconds(receivedMs));
  job.queueSeconds = 600;
  job.target = {.connType = "lan", .address = "127.0.0.1", .port = 9101};
  job.line = "tcp 127.0.0.1:9101";
  job.idempotencyKey = "order-17";
  job.bodyHash = "ab12";
  return job;
}

TEST(SpoolFile, RoundTripKeepsEveryFieldAndEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\nsha256 \n";  // the trailer's own mark inside the job
  KeptJob job = sampleJob("0AbC-_xyz0123456", 1'700'000'000'123);
  job.target.printerAddressesOnly = true;  // a page's job keeps its rule after a restart
  job.bytes = bytes.size();
  std::string data;
  const auto back = decodeJobFile(encodeJobFile(job, bytes), &data);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(back->id, job.id);
  EXPECT_EQ(back->received, job.received);
  EXPECT_EQ(back->queueSeconds, 600);
  EXPECT_EQ(back->target.connType, "lan");
  EXPECT_EQ(back->target.address, "127.0.0.1");
  EXPECT_EQ(back->target.port, 9101);
  EXPECT_TRUE(back->target.printerAddressesOnly);
  EXPECT_EQ(back->line, job.line);
  EXPECT_EQ(back->idempotencyKey, "order-17");
  EXPECT_EQ(back->bodyHash, "ab12");
  EXPECT_EQ(back->bytes, bytes.size());
}

TEST(SpoolFile, DamageIsFound) {
  const std::string good = encodeJobFile(sampleJob("job1", 1), "\x1b@ticket\n");
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 10)},
      {"a job byte flipped", [&] { std::string f = good; f[good.find("ticket")] ^= 1; return f; }()},
      {"a header byte flipped", [&] { std::string f = good; f[good.find("lan")] = 'x'; return f; }()},
      {"another format", "PK\x03\x04" + good.substr(4)},
      {"a byte appended", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeJobFile(c.file, nullptr).ok());
  }
}

TEST(Spool, LoadsInArrivalOrderAndPutsDamagedFilesAside) {
  testsupport::TempDir dir;
  const Spool spool(dir.file("spool"));
  // Written in another order than they came.
  for (const auto& [id, ms] : {std::pair{"c", 3000}, {"a", 1000}, {"b", 2000}, {"d", 4000}}) {
    KeptJob job = sampleJob(id, ms);
    job.bytes = 3;
    ASSERT_FALSE(spool.write(job, "abc"));
  }
  struct stat st{};
  ASSERT_EQ(::stat(spool.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // d damaged; a file named for another job; a temporary file of a write
  // that a crash cut off; a file of someone else's.
  auto d = base::readFile(spool.pathOf("d"));
  (*d)[d->size() - 80] ^= 0x20;
  ASSERT_FALSE(base::writeFile(spool.pathOf("d"), *d, 0600));
  ASSERT_FALSE(base::writeFile(spool.pathOf("e"), *base::readFile(spool.pathOf("a")), 0600));
  ASSERT_FALSE(base::writeFile(spool.pathOf("f") + ".tmp-1-2", "half", 0600));
  ASSERT_FALSE(base::writeFile(dir.file("spool/notes.txt"), "mine", 0600));

  const Spool::Loaded loaded = spool.load();
  std::vector<std::string> ids;
  for (const KeptJob& job : loaded.jobs) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(loaded.bad.size(), 2u);
  EXPECT_TRUE(base::isRegularPath(spool.pathOf("d") + ".bad"));
  EXPECT_TRUE(base::isRegularPath(spool.pathOf("e") + ".bad"));
  EXPECT_FALSE(base::isRegularPath(spool.pathOf("d")));
  EXPECT_FALSE(base::isRegularPath(spool.pathOf("f") + ".tmp-1-2"));
  EXPECT_TRUE(base::isRegularPath(dir.file("spool/notes.txt")));

  // A second start sees the same jobs and nothing more put aside.
  EXPECT_EQ(spool.load().jobs.size(), 3u);
  EXPECT_TRUE(spool.load().bad.empty());
}

}  // namespace
}  // namespace printagent::jobs
