#include "printagent/app/envelope.h"

namespace printagent::app {

namespace {

// Characters a browser must not see raw in JSON it might take for HTML or a
// script: the markup characters and the two JavaScript line breaks. In
// encoded JSON they occur only inside strings, so escaping the output text is
// exact.
std::string escapeForHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string_view rest = json.substr(i);
    if (rest[0] == '<') {
      out += "\\u003c";
    } else if (rest[0] == '>') {
      out += "\\u003e";
    } else if (rest[0] == '&') {
      out += "\\u0026";
    } else if (rest.starts_with("\u2028")) {  // three bytes in UTF-8
      out += "\\u2028";
      i += 2;
    } else if (rest.starts_with("\u2029")) {
      out += "\\u2029";
      i += 2;
    } else {
      out += rest[0];
    }
  }
  return out;
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value) {
  // Objects keep their keys sorted; invalid UTF-8 becomes U+FFFD rather than
  // failing the answer.
  std::string out = escapeForHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

Response jsonAnswer(http::status status, const nlohmann::json& envelope) {
  Response w{status, 11};
  w.set(http::field::content_type, "application/json");
  w.body() = encodeJSON(envelope);
  return w;
}

Response okAnswer(const nlohmann::json& data) {
  return jsonAnswer(http::status::ok, {{"code", 1}, {"data", data}, {"message", "OK"}});
}

void putError(Response& w, http::status status, const base::Error& err, nlohmann::json data) {
  data["error"] = base::codeName(err.code() == base::Code::none ? base::Code::internal_error : err.code());
  if (!err.detail().empty()) data["detail"] = err.detail();
  w.set(http::field::content_type, "application/json");
  w.result(status);
  w.body() = encodeJSON({{"code", 0}, {"data", std::move(data)}, {"message", err.text()}});
}

Response errorAnswer(http::status status, const base::Error& err, nlohmann::json data) {
  Response w{status, 11};
  putError(w, status, err, std::move(data));
  return w;
}

Response errorAnswer(http::status status, base::Code code, std::string_view message, std::string_view detail) {
  return errorAnswer(status, base::Error(std::string(message), code).withDetail(std::string(detail)));
}

Response methodNotAllowed() {
  return errorAnswer(http::status::method_not_allowed, base::Code::method_not_allowed, "method not allowed");
}

}  // namespace printagent::app
