// The CA fingerprint line of the success box, computed by the openssl tool
// rather than by the code under test.
#pragma once

#include <string>

namespace installertest {

// "CA fingerprint (SHA-256): AB:CD:...\r\n" for the PEM certificate file, as
// `openssl x509 -fingerprint -sha256` gives it; "" when openssl fails.
std::string fingerprintLine(const std::string& caPemFile);

}  // namespace installertest
