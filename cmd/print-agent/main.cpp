#include <openssl/ssl.h>

#include "agent.h"
#include "platform.h"

int main(int argc, char** argv) {
  printagent::agent::useBinaryStdio();
  printagent::agent::tuneMemory();
  // No OpenSSL configuration file is looked up: on Windows its default path
  // can lie in a folder that other users may write to.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return printagent::agent::runAgent(printagent::agent::commandLineArgs(argc, argv));
}
