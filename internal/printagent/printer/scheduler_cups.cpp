/*
 * Reaches the CUPS scheduler through the function table from libcups(), which is null when the
 * library is absent, so that is checked before the table is used. A queue name passes isQueueName
 * before queueURI builds an address from it. lastCupsError reads state that libcups keeps per
 * thread, so call it on the thread whose request failed, before another libcups call replaces the
 * text.
 */
#include "printagent/printer/scheduler_cups.h"

namespace printagent::printer {

namespace {

constexpr int kConnectTimeoutMs = 30000;

// The agent runs unattended: never ask on a terminal for a password.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

}  // namespace

SchedulerConnection connectScheduler() {
  const LibCups* cups = libcups();
  if (cups == nullptr) return nullptr;
  cups->cupsSetPasswordCB2(noPassword, nullptr);  // per thread in libcups
  return SchedulerConnection(cups->httpConnect2(cups->cupsServer(), cups->ippPort(),
                                          nullptr,    // any address of the server
                                          AF_UNSPEC,  // IPv4, IPv6 or a local socket
                                          cups->cupsEncryption(),
                                          1,  // blocking
                                          kConnectTimeoutMs,
                                          nullptr));  // no cancel flag
}

base::Error lastCupsError(std::string_view fallback) {
  const LibCups* cups = libcups();
  if (cups == nullptr) return base::Error("libcups is not installed");
  const char* text = cups->cupsLastErrorString();
  // With an OK status any text is not an error, so the fallback is used then too.
  if (cups->cupsLastError() == IPP_STATUS_OK || text == nullptr || *text == '\0') return base::Error(std::string(fallback));
  return base::Error(text);
}

base::Result<std::string> queueURI(const std::string& name) {
  const LibCups* cups = libcups();
  if (cups == nullptr || !isQueueName(name)) return base::Error(kUnknownQueue);
  char uri[HTTP_MAX_URI];
  const std::string resource = "/printers/" + name;
  // The name is percent-encoded, so a % in it becomes %25. A result below OK means failure, for
  // example a URI too long for the buffer.
  if (cups->httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups->ippPort(),
                            resource.c_str()) < HTTP_URI_STATUS_OK) {
    return base::Error(kUnknownQueue);
  }
  return std::string(uri);
}

bool isQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (const char c : name) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and be refused as a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

}  // namespace printagent::printer
