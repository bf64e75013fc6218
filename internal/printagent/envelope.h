// The JSON envelope every handler answers in, and its one encoder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "printagent/httpserver/handler.h"

namespace printagent {

using httpserver::Request;
using httpserver::Response;

// Compact, keys sorted, <, > and & (and U+2028/U+2029) escaped, one line feed.
std::string encodeJSON(const nlohmann::json& value);

// {"code":1,"data":...,"message":"OK"} with status 200.
void writeOK(Response& w, const nlohmann::json& data);
// {"code":0,"message":...} with the given status.
void writeErr(Response& w, http::status status, std::string_view message);
// {"code":0,"data":{"detail":...},"message":...}: the fixed message pages
// compare, and what exactly was wrong for the developer reading it.
void writeErr(Response& w, http::status status, std::string_view message, std::string_view detail);
// 405 "method not allowed", the answer of every route to a method it does not take.
void writeMethodNotAllowed(Response& w);

}  // namespace printagent
