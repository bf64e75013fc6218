// How the installer runs system commands and the agent, and which LAN
// address it shows the user.
#include "printagent/wininstall/internal.h"

#include "printagent/base/address.h"

namespace printagent::wininstall {

base::CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  return base::runSystemCommand(program, args);
}

base::Result<base::DetachedChild> launchAgentProcess(const std::string& exePath, const std::string& tlsDir) {
  // Left running on its own: never waited for, and it outlives the installer.
  return base::startDetached(exePath, {"-bind", "0.0.0.0", "-tls-dir", tlsDir});
}

std::string firstLANIPv4(const std::vector<tls::NetInterface>& interfaces) {
  // The certificate's rule, except that a link-local address is never the
  // one worth showing.
  for (const std::string& address : tls::selectLANIPv4(interfaces)) {
    boost::system::error_code ec;
    const net::ip::address_v4 ip = net::ip::make_address_v4(address, ec);
    if (!ec && !base::isLinkLocal(ip)) return address;
  }
  return {};
}

std::string firstLANIPv4() {
  base::Result<std::vector<tls::NetInterface>> interfaces = tls::systemInterfaces();
  return interfaces.ok() ? firstLANIPv4(*interfaces) : std::string();
}

}  // namespace printagent::wininstall
