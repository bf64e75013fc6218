// The print routes through the route table, without a socket of their own.
// A job that gets past decoding goes to a fake printer on 127.0.0.1, and the
// log lines show what was printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "printagent/base/log.h"
#include "printagent/base/log_field.h"
#include "printagent/base/strings.h"
#include "printagent/app/server.h"
#include "tests/support/fake_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/request.h"

namespace printagent::app {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// expectFailure compares the whole answer, so this text must match the refusal word for word.
constexpr const char* kBluetoothText = "bluetooth printing is not supported yet; use LAN or USB";

// Every request is labelled JSON, also the GETs, and the body may be left out.
Request request(http::verb method, std::string target, std::string body = "") {
  return testsupport::makeRequest(method, target, {{"Content-Type", "application/json"}},
                                  std::move(body));
}

// Parsing throws on a body that is not JSON, which fails the test at that point.
nlohmann::json envelope(const Response& w) { return nlohmann::json::parse(w.body()); }

// The body with every "@PRINTER" replaced by the fields that address `port`
// on this PC.
std::string addressed(std::string body, int port) {
  const std::string fields = R"("address":"127.0.0.1","port":)" + std::to_string(port);
  // The 8 is the length of "@PRINTER". The loop ends because the inserted text does not contain
  // the marker, and a body without the marker comes back unchanged, so tables may pass every row
  // through here.
  for (std::size_t at; (at = body.find("@PRINTER")) != std::string::npos;) body.replace(at, 8, fields);
  return body;
}

// GoogleTest builds a new fixture for each TEST_F, so the job list, the fake printer's recorded
// jobs and the Idempotency-Keys of one test are not seen by the next. Within one test they add up
// across the rows of a table, which is why the loops below count printed jobs and open a log
// capture for each row.
class PrintHandlers : public ::testing::Test {
 protected:
  Server server = NewServer(Config{.Port = 0, .BindHost = "127.0.0.1", .Version = "9.9.9", .Platform = "linux/amd64"});
  std::unique_ptr<testsupport::FakePrinter> printer = testsupport::FakePrinter::recording();
  // A port for the case where the connection itself fails: jobs sent here end as printer_refused
  // with no byte delivered.
  testsupport::RefusingPort refusing;
  LogCapture log;

  // No Idempotency-Key is set, so PrintJobs::print claims nothing and the same body posted twice
  // prints twice.
  Response post(std::string target, std::string body) { return testsupport::serve(server, request(http::verb::post, target, body)); }

  // A refusal before any job: the message, its code, and data.detail when
  // one is given; no job_id.
  void expectFailure(const Response& w, http::status status, const std::string& message, const std::string& code,
                     const std::string& detail = "") {
    EXPECT_EQ(w.result(), status);
    EXPECT_EQ(w[http::field::content_type], "application/json");
    // nlohmann::json sorts object keys, so the expected text is fixed, for instance
    // {"code":0,"data":{"detail":"empty body","error":"invalid_json"},"message":"invalid json"}.
    nlohmann::json want = {{"code", 0}, {"data", {{"error", code}}}, {"message", message}};
    if (!detail.empty()) want["data"]["detail"] = detail;
    // Comparing the full text, with the newline that ends it, also catches an extra member such as
    // a job_id, which checks of single fields would let through.
    EXPECT_EQ(w.body(), want.dump() + "\n");
  }
  // A job that failed in the printer package: the failure with its code
  // and its job id. Returns the id.
  std::string expectJobFailure(const Response& w, const std::string& messagePrefix, const std::string& code) {
    EXPECT_EQ(w.result(), http::status::bad_request);
    const nlohmann::json body = nlohmann::json::parse(w.body(), nullptr, false);
    EXPECT_EQ(body["code"], 0) << w.body();
    EXPECT_EQ(body["data"]["error"], code) << w.body();
    // Only the start is compared, since what follows a connect prefix describes the failure and
    // may differ between systems.
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(messagePrefix)) << w.body();
    // A missing job_id becomes "", which the pattern below rejects, so the test reports it as a
    // failed check.
    const std::string id = body["data"].value("job_id", "");
    // regex_match must cover the whole string: exactly 16 characters out of 64 allowed ones, safe
    // to put in a URL or a log line.
    EXPECT_TRUE(std::regex_match(id, std::regex("[-0-9A-Za-z_]{16}"))) << id;
    return id;
  }
  // A job the fake printer took. Returns the id.
  std::string expectPrinted(const Response& w) {
    // A job kept for later is answered 202 with printed false, so it does not pass here as
    // printed.
    EXPECT_EQ(w.result(), http::status::ok) << w.body();
    const nlohmann::json body = nlohmann::json::parse(w.body(), nullptr, false);
    EXPECT_EQ(body["data"]["printed"], true) << w.body();
    const std::string id = body["data"].value("job_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[-0-9A-Za-z_]{16}"))) << id;
    return id;
  }
};

// Besides the decoding itself, the rows fix the order of checks in handlePrint: the JSON first,
// then data_base64, then the printer. That is why a "bt" request without data is refused for its
// data and not for its type.
TEST_F(PrintHandlers, PrintDecodesTheBodyAndTheJob) {
  const struct {
    const char* name;
    std::string body;
    // Rows with a NUL byte need a length: "AAEC" is the bytes 0, 1, 2, and a plain literal would
    // stop at the first. In the line break row, each 76 characters of 'A' decode to 57 zero bytes,
    // so two lines make 114, and "QQ==" adds one 'A'.
    std::string job;        // the bytes printed, or "" when the request is refused
    // Stays null in the rows that print, so it may be read only after job was found empty.
    const char* message;    // the refusal
    // Offsets count characters of the JSON string after unescaping: in "\/\/\/\/_AAA" the four
    // escapes are one character each, which puts '_' at 4.
    std::string detail;     // data.detail: what exactly was wrong
    // The default suits refusals from decodeJob. Rows whose body fails to parse, or has a member
    // of the wrong type, name invalid_json themselves.
    const char* code = "invalid_data";
  } cases[] = {
      {"three bytes", R"({"conn_type":"lan",@PRINTER,"data_base64":"AAEC"})", std::string("\0\1\2", 3)},
      {"capital keys and an extra key", R"({"CONN_TYPE":" LAN ","DATA_BASE64":"QUJD","job_no":17,@PRINTER})", "ABC"},
      {"blank type means lan", R"({"conn_type":"  ",@PRINTER,"data_base64":"QUJD"})", "ABC"},
      {"76-column line breaks", "{@PRINTER,\"data_base64\":\"" + std::string(76, 'A') + "\\r\\n" +
                                    std::string(76, 'A') + "\\nQQ==\"}",
       std::string(114, '\0') + "A"},
      {"PHP escapes in data_base64", R"({@PRINTER,"data_base64":"\/\/\/\/\nQ\u0051=="})", "\xff\xff\xff\x41"},
      {"a note cut inside an emoji", R"({@PRINTER,"data_base64":"AQID","order_note":"Table 4 \ud83d"})", "\1\2\3"},
      {"data_base64 missing", R"({@PRINTER})", "", "data_base64 required", "data_base64: missing"},
      {"data_base64 empty", R"({@PRINTER,"data_base64":""})", "", "data_base64 required", "data_base64: empty"},
      {"data_base64 null", R"({@PRINTER,"data_base64":null})", "", "data_base64 required", "data_base64: missing"},
      {"unpadded", R"({@PRINTER,"data_base64":"QUI"})", "", "data_base64 required", "data_base64: missing padding at 3"},
      {"with spaces", R"({@PRINTER,"data_base64":"QU JD"})", "", "data_base64 required", "data_base64: invalid character ' ' at 2"},
      {"url-safe alphabet", R"({@PRINTER,"data_base64":"-_8A"})", "", "data_base64 required", "data_base64: invalid character '-' at 0"},
      {"only line breaks", R"({@PRINTER,"data_base64":"\r\n"})", "", "data_base64 required", "data_base64: only line breaks"},
      {"missing data before a bad type", R"({"conn_type":"bt"})", "", "data_base64 required", "data_base64: missing"},
      {"string port", R"({"port":"9100","data_base64":"QQ=="})", "", "invalid json", "port: expected an integer", "invalid_json"},
      {"fraction port", R"({"port":9100.5,"data_base64":"QQ=="})", "", "invalid json", "port: expected an integer", "invalid_json"},
      {"empty body", "", "", "invalid json", "empty body", "invalid_json"},
      {"plain text", "hello printer", "", "invalid json", "invalid character 'h' at 0, expected an object", "invalid_json"},
      {"top-level array", "[]", "", "invalid json", "expected a JSON object at 0", "invalid_json"},
      {"top-level null", "null", "", "data_base64 required", "data_base64: missing"},
      {"url-safe character after a run", R"({"data_base64":"AAAAAAAAAAAA-AAA"})", "", "data_base64 required",
       "data_base64: invalid character '-' at 12"},
      {"offsets count the unescaped text", R"({"data_base64":"\/\/\/\/_AAA"})", "", "data_base64 required",
       "data_base64: invalid character '_' at 4"},
      {"data after padding", R"({"data_base64":"QQ==QQ=="})", "", "data_base64 required", "data_base64: data after padding at 4"},
      {"number for data_base64", R"({"data_base64":5})", "", "invalid json", "data_base64: expected a string", "invalid_json"},
      {"object for conn_type", R"({"conn_type":{"a":1},"data_base64":"QQ=="})", "", "invalid json",
       "conn_type: expected a string", "invalid_json"},
      {"cut off", R"({"data_base64":"QQ==)", "", "invalid json", "unexpected end of input in a string", "invalid_json"},
  };
  // Counts only the jobs that reached the printer, as a refused row sends nothing; it is the index
  // awaitJob needs for the next one.
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    const Response w = post("/print", addressed(c.body, printer->port()));
    // Taken as soon as the answer is back, so both log lines must be written before the route
    // returns.
    const std::string lines = caseLog.text();
    if (c.job.empty()) {
      expectFailure(w, http::status::bad_request, c.message, c.code, c.detail);
      // Refusals return before PrintJobs::run reports a job to the status, so the job log stays
      // empty.
      EXPECT_EQ(lines, "");
      continue;
    }
    const std::string id = expectPrinted(w);
    // The fake printer receives over its own connection, so the bytes may arrive slightly after
    // the answer; hence the wait of up to 5 seconds.
    EXPECT_EQ(printer->awaitJob(printed++, 5s), c.job);
    // Two lines, "YYYY/MM/DD HH:MM:SS [print] ...": the job with its id at
    // its end, then the outcome.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    // The type is logged as "lan" however the row wrote it, be it " LAN ", blank or left out. The
    // byte count is that of the decoded job, so 3 for "AAEC", not the 4 characters sent.
    EXPECT_NE(lines.find(" [print] type=lan addr=127.0.0.1 name= bytes=" + std::to_string(c.job.size()) + " job=" + id +
                         "\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(" [print] job=" + id + " printed confirmed\n"), std::string::npos) << lines;
  }
}

// Addressing that names no printer is the request's fault: refused before
// it becomes a job, so nothing of it is kept, logged or answered with an id.
TEST_F(PrintHandlers, AddressingFaultsAreRefusedBeforeAJob) {
  // 1 << 20 is 1048576 characters. The refusal must quote the type cut by base::cutField, so a
  // huge value is not sent back whole.
  const std::string hugeType(1 << 20, 'x');
  const struct {
    const char* name;
    std::string addressing;
    std::string message;
  } cases[] = {
      {"bluetooth", R"("conn_type":"BT")", kBluetoothText},
      {"unknown type, trimmed and lowered", R"("conn_type":" Serial ")", "unsupported conn_type: serial"},
      {"a megabyte of type", "\"conn_type\":\"" + hugeType + "\"",
       "unsupported conn_type: " + base::cutField(hugeType)},
      {"a type that forges a log line", R"("conn_type":"x\n2026/01/01 00:00:00 [print] forged")",
       "unsupported conn_type: x\n2026/01/01 00:00:00 [print] forged"},
      {"blank address", R"("conn_type":"lan","address":"  ")", "address required for LAN printer"},
      {"blank printer name", R"("conn_type":"usb","printer_name":" ")", "printer_name required for USB printer"},
      {"printer name too long", "\"conn_type\":\"usb\",\"printer_name\":\"" + std::string(221, 'n') + "\"",
       "open printer: printer name longer than 220 characters"},
      {"address with a control character", R"("address":"10.0.0.5\u0001")", "connect 10.0.0.5\x01: invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/print", "/print/test", "/printers/status"}) {
      SCOPED_TRACE(route);
      LogCapture caseLog;
      // The valid data_base64 lets /print get past decodeJob, so what is refused is the
      // addressing.
      expectFailure(post(route, "{" + c.addressing + R"(,"data_base64":"QQ=="})"), http::status::bad_request,
                    c.message, "invalid_request");
      EXPECT_EQ(caseLog.text(), "");
    }
  }
  // One look after all rows is enough, because the list would still hold a job that any of the
  // earlier requests had left behind.
  const Response jobs = testsupport::serve(server, request(http::verb::get, "/jobs"));
  EXPECT_EQ(envelope(jobs)["data"]["jobs"].size(), 0u) << jobs.body();
}

// A bad body is refused alike by every route that reads one.
TEST_F(PrintHandlers, EveryRouteRefusesTheSameBadBodyAlike) {
  const struct {
    const char* name;
    std::string body;
    // Message and code are the same for all rows, so only the detail varies.
    std::string detail;
  } cases[] = {
      {"empty body", "", "empty body"},
      {"plain text", "hello printer", "invalid character 'h' at 0, expected an object"},
      {"top-level array", "[]", "expected a JSON object at 0"},
      {"cut off", R"({"job_id":"ab)", "unexpected end of input in a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/print", "/print/test", "/printers/status", "/jobs/cancel"}) {
      SCOPED_TRACE(route);
      expectFailure(post(route, c.body), http::status::bad_request, "invalid json", "invalid_json", c.detail);
    }
  }
}

// Every job gets an id of its own, sorting by time.
TEST_F(PrintHandlers, JobIdsAreNew) {
  // A set drops repeats, so its size equals the number of posts only if no id came twice.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.insert(expectPrinted(post("/print", addressed(R"({@PRINTER,"data_base64":"QQ=="})", printer->port()))));
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_LT(*ids.begin(), *ids.rbegin());  // a later job never sorts before an earlier one
}

// However a page spells the printer, it is one printer with one line: the
// jobs API lists it once, under one key.
TEST_F(PrintHandlers, OnePrinterHoweverItsAddressIsSpelled) {
  const std::string port = std::to_string(printer->port());
  for (const char* address : {"127.0.0.1", "localhost", "LOCALHOST", " 127.0.0.1 "}) {
    SCOPED_TRACE(address);
    // The body is built here because addressed() can write only the one spelling 127.0.0.1.
    expectPrinted(post("/print", nlohmann::json({{"address", address}, {"port", printer->port()},
                                                 {"data_base64", "QQ=="}}).dump()));
  }
  const nlohmann::json data = envelope(testsupport::serve(server, request(http::verb::get, "/jobs")))["data"];
  EXPECT_EQ(data["jobs"].size(), 4u);
  // ASSERT stops the test before element 0 of an empty list is used.
  ASSERT_EQ(data["printers"].size(), 1u) << data["printers"];
  // The key comes from printer::findPrinter, which run() stores as printerKey beside the target as
  // sent. Queue lines use the same key, so two keys for one printer would let its jobs overtake
  // each other.
  EXPECT_EQ(data["printers"][0]["key"], "tcp 127.0.0.1:" + port);
  EXPECT_EQ(data["printers"][0]["last_state"], "printed");
  // The jobs themselves keep the address as each page sent it, trimmed.
  EXPECT_EQ(data["jobs"][1]["printer"]["name"], "LOCALHOST:" + port);
  EXPECT_EQ(data["jobs"][0]["printer"]["name"], "127.0.0.1:" + port);
}

// A printer that cannot be reached is the printer's fault, with its code.
TEST_F(PrintHandlers, PrinterFaultsCarryTheirCodeAndTheJob) {
  // The body has no queue_seconds, so run() may not keep the job and the refused connection ends
  // in fail(). With a queue and a positive value, a retryable failure would go to keep() instead.
  const std::string id = expectJobFailure(
      post("/print", addressed(R"({@PRINTER,"data_base64":"QQ=="})", refusing.port())),
      "connect 127.0.0.1:" + std::to_string(refusing.port()) + ": ", "printer_refused");
  const std::string lines = log.text();
  EXPECT_NE(lines.find(" [print] job=" + id + " failed: "), std::string::npos) << lines;
}

// The valid rows set the limits: 255 characters pass and 256 do not, and every ASCII punctuation
// mark is allowed, while spaces, tabs and non-ASCII bytes are not.
TEST_F(PrintHandlers, IdempotencyKeysAreChecked) {
  const struct {
    const char* name;
    // An empty key is still a header that is present, so it is refused, unlike a request without
    // the header.
    std::string key;
    bool valid;
  } cases[] = {
      {"empty", "", false},
      {"a space inside", "order 17", false},
      {"a tab", "order\t17", false},
      {"non-ASCII", "bestellung-\xc3\xa4", false},
      {"256 characters", std::string(256, 'k'), false},
      {"255 characters", std::string(255, 'k'), true},
      {"a UUID", "8e0b7a5c-3f1d-4d9e-9a64-2b6f0c1e7d42", true},
      {"punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    for (const char* route : {"/print", "/print/test"}) {
      // Nothing leaves the agent for a refusing printer, so the key is free again.
      Request r = request(http::verb::post, route, addressed(R"({@PRINTER,"data_base64":"QQ=="})", refusing.port()));
      r.set("Idempotency-Key", c.key);
      // Both routes use the same key, and the route goes into the body hash. If the first failure
      // had kept its key, the second request would get "Idempotency-Key reused for a different
      // job" and not the printer's failure.
      const Response w = server.serve(r, {});
      if (c.valid) {
        expectJobFailure(w, "connect 127.0.0.1:", "printer_refused");
      } else {
        expectFailure(w, http::status::bad_request, "invalid Idempotency-Key", "invalid_request");
      }
    }
    // An invalid key is refused before the body is even decoded, so nothing is logged; a valid one
    // leads to a job, which is.
    EXPECT_EQ(caseLog.text().empty(), !c.valid) << caseLog.text();
  }
}

// handleTestPrint never calls decodeJob, so even broken base64 in data_base64 does no harm here.
// The body must still be a JSON object whose members have the right types.
TEST_F(PrintHandlers, TestPrintBuildsAReceiptAndPrintsIt) {
  const struct {
    const char* name;
    std::string body;
    const char* message;  // nullptr: printed
    std::string detail;
    // Unlike in the /print table, most refusals here come from parsing, so only the addressing row
    // names another code.
    const char* code = "invalid_json";
  } cases[] = {
      {"the printer addressed", R"({@PRINTER})", nullptr},
      {"data_base64 ignored", R"({@PRINTER,"data_base64":"not base64!"})", nullptr},
      {"wrong type", R"({"paper_width":"58"})", "invalid json", "paper_width: expected an integer"},
      {"empty body", "", "invalid json", "empty body"},
      {"no address", "{}", "address required for LAN printer", "", "invalid_request"},
  };
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    const Response w = post("/print/test", addressed(c.body, printer->port()));
    if (c.message != nullptr) {
      expectFailure(w, http::status::bad_request, c.message, c.code, c.detail);
      EXPECT_EQ(caseLog.text(), "");
      continue;
    }
    expectPrinted(w);
    // The receipt is never empty: a title, separators, the cut; it names the
    // printer as the job addressed it.
    const std::string receipt = printer->awaitJob(printed++, 5s).value_or("");
    EXPECT_GT(receipt.size(), 40u);
    // The port is the fake printer's own, so this shows that the address in the request reached
    // the receipt text through the parsed target.
    EXPECT_NE(receipt.find("Conn: LAN 127.0.0.1:" + std::to_string(printer->port()) + "\n"), std::string::npos);
    EXPECT_NE(caseLog.text().find(" [print] type=lan addr=127.0.0.1 name= bytes=" + std::to_string(receipt.size())),
              std::string::npos)
        << caseLog.text();
  }
}

// The result depends on the machine running the test, so both outcomes are accepted: a list,
// possibly empty, or a spooler error. The query string shows that the route is matched by its path
// alone.
TEST_F(PrintHandlers, PrintersAnswersAnArray) {
  const Response w = testsupport::serve(server, request(http::verb::get, "/printers?refresh=1"));
  const std::string lines = log.text();
  EXPECT_NE(lines.find(" [printers] listing system printers\n"), std::string::npos) << lines;
  if (w.result() == http::status::internal_server_error) {
    // No spooler reachable here: the error goes to the client and the log.
    EXPECT_EQ(envelope(w)["code"], 0);
    EXPECT_NE(lines.find(" [printers] error: "), std::string::npos) << lines;
    return;
  }
  ASSERT_EQ(w.result(), http::status::ok);
  const nlohmann::json body = envelope(w);
  EXPECT_EQ(body["code"], 1);
  EXPECT_EQ(body["message"], "OK");
  // The type is checked first because size() of a JSON null is 0, so null would pass for an empty
  // list in the count below.
  ASSERT_TRUE(body["data"]["printers"].is_array()) << w.body();
  EXPECT_NE(lines.find(" [printers] found " + std::to_string(body["data"]["printers"].size()) + "\n"),
            std::string::npos)
      << lines;
  if (body["data"]["printers"].empty()) {
    // Looks at the raw text, since that is what a page receives and loops over.
    EXPECT_NE(w.body().find("\"printers\":[]"), std::string::npos);
  }
}

}  // namespace
}  // namespace printagent::app
