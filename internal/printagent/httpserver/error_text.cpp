#include "printagent/httpserver/error_text.h"

#include "printagent/base/system_error.h"

namespace printagent::httpserver {

std::string errorText(const beast::error_code& ec) {
  if (ec == net::error::eof) return "EOF";
  if (ec == ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == net::error::timed_out) return "i/o timeout";
  // OpenSSL's reason texts are lower case already ("unsupported protocol");
  // the system's come in English on Windows too.
  std::string text = base::systemErrorText(ec);
  // The system's texts start upper case ("Address already in use"); acronyms stay.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace printagent::httpserver
