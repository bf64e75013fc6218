// The CORS headers every answer of the agent carries (unless an origin list
// refuses the page), checked the same way at every level: in memory, over a
// socket and against the running agent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/https_client.h"

namespace testsupport {

// The five headers, read through header(name); allowHeaders is what a
// preflight's Access-Control-Request-Headers asked for, else "Content-Type".
template <class Lookup>
void expectCORSHeaders(Lookup header, const std::string& allowHeaders = "Content-Type") {
  EXPECT_EQ(header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(header("Access-Control-Allow-Headers"), allowHeaders);
}

inline void expectCORS(const HttpResponse& r, const std::string& allowHeaders = "Content-Type") {
  expectCORSHeaders([&](std::string_view name) { return r.header(name); }, allowHeaders);
}

}  // namespace testsupport
