// The server side of TLS: certificate, key and protocol versions.
#pragma once

#include <memory>
#include <string>

#include "printagent/base/asio.h"
#include "printagent/base/error.h"

namespace printagent {

// Reads the PEM certificate chain and private key afresh and makes a context
// that accepts TLS 1.2 and 1.3 only.
base::Result<std::shared_ptr<ssl::context>> loadServerTLS(const std::string& certFile, const std::string& keyFile);

}  // namespace printagent
