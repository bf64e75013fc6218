// "usb" jobs and the printer list against a real CUPS scheduler: a private
// cupsd with raw queues that send to fake printers on 127.0.0.1.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "printagent/escpos/test_receipt.h"
#include "printagent/printer/printer.h"
#include "tests/support/agent_process.h"
#include "printagent/printer/status.h"
#include "tests/support/ci.h"
#include "tests/support/fake_printer.h"
#include "tests/support/https_client.h"
#include "tests/support/private_cupsd.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using printagent::printer::ListSystemPrinters;
using printagent::printer::Print;
using printagent::printer::QueryStatus;
using printagent::printer::Target;
using testsupport::FakePrinter;

class CupsSpooler : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = cupsd_.start();
    if (!why.empty()) {
      if (testsupport::requiredByCI()) FAIL() << "cannot start a private cupsd under CI: " << why;
      GTEST_SKIP() << "cannot start a private cupsd: " << why;
    }
    cupsSetServer(nullptr);  // this thread's libcups reads CUPS_SERVER afresh
  }

  void addQueue(const std::string& name, int port) {
    ASSERT_EQ(cupsd_.addRawQueue(name, "socket://127.0.0.1:" + std::to_string(port)), "");
  }

  testsupport::PrivateCupsd cupsd_;
};

// A "usb" printer as a request names it, found as the agent finds it.
printagent::printer::Destination usbTarget(const std::string& printerName) {
  auto target = printagent::printer::parseTarget("usb", "", 0, printerName, false);
  EXPECT_TRUE(target.ok()) << target.error().text();
  auto destination = printagent::printer::findPrinter(*target);
  EXPECT_TRUE(destination.ok()) << destination.error().text();
  return *destination;
}

TEST_F(CupsSpooler, RawJobsReachThePrinterUnchanged) {
  auto fake = FakePrinter::recording();
  addQueue("marvek-receipts", fake->port());

  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  printagent::escpos::TestReceiptInfo info;
  info.ConnType = "usb";
  info.PrinterName = "marvek-receipts";
  info.PaperWidth = 80;
  const std::string receipt = printagent::escpos::BuildTestReceipt(info);
  std::string large(4 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string jobs[] = {everyByte + receipt, large};

  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    // The name arrives untrimmed here; the spooler transport trims it.
    const printagent::printer::Delivery delivery = Print(usbTarget("  marvek-receipts \t"), jobs[i]);
    ASSERT_FALSE(delivery.err) << delivery.err.text() << "\n" << cupsd_.errorLog();
    EXPECT_TRUE(delivery.confirmed);  // the scheduler took the whole document
    const auto got = fake->awaitJob(i, 60s);
    ASSERT_TRUE(got.has_value()) << "job " << i << " never reached the printer\n" << cupsd_.errorLog();
    EXPECT_TRUE(*got == jobs[i]) << "job " << i << " changed on the way: " << got->size() << " of "
                                 << jobs[i].size() << " bytes";
  }

  cups_job_t* cupsJobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &cupsJobs, "marvek-receipts", 0, CUPS_WHICHJOBS_ALL);
  ASSERT_EQ(count, 2) << cupsLastErrorString();
  for (int i = 0; i < count; ++i) {
    EXPECT_STREQ(cupsJobs[i].title, "Marvek Receipt");
    EXPECT_STREQ(cupsJobs[i].format, CUPS_FORMAT_RAW);
  }
  cupsFreeJobs(count, cupsJobs);
}

TEST_F(CupsSpooler, ListsTheQueuesInTheSchedulersOrder) {
  const auto none = ListSystemPrinters();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  const testsupport::RefusingPort nowhere;  // the queues are never printed to
  for (const char* name : {"marvek-b", "Marvek-A", "kitchen"}) addQueue(name, nowhere.port());
  const auto names = ListSystemPrinters();
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"kitchen", "Marvek-A", "marvek-b"}));
}

TEST_F(CupsSpooler, UnknownPrintersAreRefusedAtOpen) {
  auto fake = FakePrinter::recording();
  addQueue("marvek-receipts", fake->port());
  struct Case {
    const char* name;
    std::string printerName;
  };
  const Case cases[] = {
      {"no such queue", "no-such-printer"},
      {"a path instead of a name", "../marvek-receipts"},
      {"a name CUPS cannot have", "marvek receipts"},
      {"request-line characters", "marvek-receipts HTTP/1.1\r\nX: y"},
  };
  for (const Case& c : cases) {
    const printagent::base::Error err = Print(usbTarget(c.printerName), "job").err;
    EXPECT_EQ(err.text(), "open printer: The printer or class does not exist.") << c.name;
  }
  EXPECT_EQ(fake->connectionCount(), 0u);
  const auto names = ListSystemPrinters();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"marvek-receipts"});
}

// Sends one administrative operation on the queue to the private scheduler.
void queueOperation(ipp_op_t op, const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                  ("/printers/" + queue).c_str());
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  ASSERT_LE(cupsLastError(), IPP_STATUS_OK_CONFLICTING) << cupsLastErrorString();
}

// The queue's state as the scheduler reports it; the fields a spooler
// cannot know (the drawer, the raw answer) stay out.
TEST_F(CupsSpooler, StatusShowsTheQueueState) {
  const testsupport::RefusingPort nowhere;  // jobs wait: the printer never answers
  addQueue("kitchen", nowhere.port());
  using printagent::printer::QueryStatus;

  auto idle = QueryStatus(usbTarget(" kitchen "));
  ASSERT_TRUE(idle.ok()) << idle.error().text() << "\n" << cupsd_.errorLog();
  EXPECT_EQ(idle->state, "idle");
  EXPECT_EQ(idle->jobsWaiting, 0);
  EXPECT_EQ(idle->online, true);
  EXPECT_EQ(idle->paused, false);
  EXPECT_EQ(idle->paper, "ok");
  EXPECT_FALSE(idle->answered.has_value());
  EXPECT_FALSE(idle->drawerSignal.has_value());
  EXPECT_FALSE(idle->raw.has_value());

  queueOperation(IPP_OP_PAUSE_PRINTER, "kitchen");
  ASSERT_FALSE(Print(usbTarget("kitchen"), "held job").err);
  ASSERT_FALSE(Print(usbTarget("KITCHEN"), "second held job").err);  // the same queue, in its line
  auto stopped = QueryStatus(usbTarget("kitchen"));
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_EQ(stopped->paused, true);
  EXPECT_EQ(stopped->jobsWaiting, 2);
  ASSERT_TRUE(stopped->stateReasons.has_value());
  EXPECT_NE(std::find(stopped->stateReasons->begin(), stopped->stateReasons->end(), "paused"),
            stopped->stateReasons->end());

  EXPECT_EQ(QueryStatus(usbTarget("no-such-printer")).error().text(),
            "open printer: The printer or class does not exist.");
}

// Without a scheduler there are no printers, and a "usb" job fails to open
// as for any unknown name, not with the socket's errno.
TEST(CupsWithoutScheduler, EmptyListAndOpenError) {
  const testsupport::TempDir dir;
  setenv("CUPS_SERVER", dir.file("no-cupsd.sock").c_str(), 1);
  cupsSetServer(nullptr);
  const auto names = ListSystemPrinters();
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_TRUE(names->empty());
  const printagent::base::Error err = Print(usbTarget("receipts"), "job").err;
  EXPECT_EQ(err.text(), "open printer: The printer or class does not exist.");
  EXPECT_EQ(err.code(), printagent::base::Code::spooler_error);
  // Asking its state says the same, not the socket's errno.
  const auto status = QueryStatus(usbTarget("receipts"));
  EXPECT_EQ(status.error().text(), "open printer: The printer or class does not exist.");
  EXPECT_EQ(status.error().code(), printagent::base::Code::spooler_error);
}

// What a page sees for an unknown "usb" printer from the real agent: the
// scheduler's words for a missing queue, with and without a scheduler.
TEST_F(CupsSpooler, TheAgentAnswersAnUnknownPrinterInTheSchedulersWords) {
  auto fake = FakePrinter::recording();
  addQueue("marvek-receipts", fake->port());
  const testsupport::TempDir nowhere;
  const struct {
    const char* name;
    std::string cupsServer;
  } cases[] = {
      {"scheduler running", cupsd_.socketPath()},
      {"no scheduler", nowhere.file("no-cupsd.sock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::AgentHome home;
    home.setEnv("CUPS_SERVER", c.cupsServer);
    const int port = testsupport::freePort();
    testsupport::AgentProcess agent(home, {"-port", std::to_string(port), "-no-tls"});
    ASSERT_TRUE(agent.waitHealthy(port, "")) << agent.describe();
    testsupport::HttpClient client(port);
    const auto r = client.request("POST", "/print", {{"Content-Type", "application/json"}},
                                  R"({"conn_type":"usb","printer_name":"no-such-printer","data_base64":"QQ=="})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 400);
    const auto answer = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(answer.value("message", ""), "open printer: The printer or class does not exist.") << r->body;
    EXPECT_EQ(answer["code"], 0) << r->body;
  }
  EXPECT_EQ(fake->connectionCount(), 0u);
}

}  // namespace
