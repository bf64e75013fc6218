// A certificate file as devices that take only DER want it.
#pragma once

#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::tls {

// The first "CERTIFICATE" block of PEM text in DER, the bytes
// `openssl x509 -outform DER` writes for it; an error when there is none or
// it does not parse.
base::Result<std::string> certificatePEMToDER(std::string_view pemText);

}  // namespace printagent::tls
