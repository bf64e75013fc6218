// The JSON envelope every route answers in, and its one encoder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "printagent/base/error.h"
#include "printagent/httpserver/handler.h"

namespace printagent::app {

using httpserver::Request;
using httpserver::Response;

// Compact, keys sorted, <, > and & (and U+2028/U+2029) escaped, one line feed.
std::string encodeJSON(const nlohmann::json& value);

// A JSON answer with this status and envelope.
Response jsonAnswer(http::status status, const nlohmann::json& envelope);
// 200 {"code":1,"data":...,"message":"OK"}.
Response okAnswer(const nlohmann::json& data);
// {"code":0,"data":{"error":<code>,...},"message":<text>}: the text pages
// have always compared, stable byte for byte, and the code (error_code.h)
// they should switch on. `data` adds fields (job_id, detail).
Response errorAnswer(http::status status, const base::Error& err, nlohmann::json data = nlohmann::json::object());
// The same, with what exactly was wrong in data.detail for the developer
// reading it, beside the fixed message.
Response errorAnswer(http::status status, base::Code code, std::string_view message, std::string_view detail = {});
// The same error envelope put into an answer that carries headers already.
void putError(Response& w, http::status status, const base::Error& err, nlohmann::json data = nlohmann::json::object());
// 405 "method not allowed", the answer of every route to a method it does not take.
Response methodNotAllowed();

}  // namespace printagent::app
