// The command-line parser on arbitrary argument vectors (NUL-separated).
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/print-agent/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string bind, dir;
  int port = 0;
  bool tls = false, noTLS = false;
  printagent::agent::FlagSet flags("marvek-print");
  flags.intFlag(&port, "port", 9110, "listen port");
  flags.stringFlag(&bind, "bind", "127.0.0.1", "listen address");
  flags.stringFlag(&dir, "tls-dir", "", "directory for TLS cert");
  flags.boolFlag(&tls, "tls", true, "serve HTTPS");
  flags.boolFlag(&noTLS, "no-tls", false, "serve plain HTTP only");
  (void)flags.parse(args);
  (void)flags.usage();
  return 0;
}
