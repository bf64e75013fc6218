#include "agent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "console.h"
#include "flags.h"
#include "logs.h"
#include "watchdog.h"
#include "printagent/base/address.h"
#include "printagent/base/env.h"
#include "printagent/base/error.h"
#include "printagent/base/asio.h"
#include "printagent/base/files.h"
#include "printagent/base/log.h"
#include "printagent/base/process.h"
#include "printagent/base/product.h"
#include "printagent/base/strings.h"
#include "printagent/cert_keeper.h"
#include "printagent/certinstall/certinstall.h"
#include "printagent/app/cors.h"
#include "printagent/httpserver/tls_context.h"
#include "printagent/app/server.h"
#include "printagent/tls/names.h"
#include "printagent/tls/tls.h"

#ifndef MARVEK_VERSION
#error "MARVEK_VERSION must be defined by the build"
#endif

namespace printagent::agent {

using app::Config;
using app::kDefaultPort;
using app::NewServer;
using app::parseOriginList;
using app::Server;

namespace {

constexpr const char* kVersion = MARVEK_VERSION;

// A server certificate this close to its end is renewed at start, so the
// agent never serves one that browsers are about to reject.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

struct Options {
  std::string allowOrigin;
  int port = 0;
  std::string bind;
  bool tls = false;
  bool noTLS = false;
  std::string tlsDir;
  std::string tlsSAN;
  bool tlsRegen = false;
  bool installCert = false;
  bool version = false;
};

void defineFlags(FlagSet& flags, Options& opt) {
  flags.stringFlag(&opt.allowOrigin, "allow-origin", "",
                   "comma-separated origins allowed to call the agent (empty: any origin)");
  flags.intFlag(&opt.port, "port", kDefaultPort, "listen port");
  flags.stringFlag(&opt.bind, "bind", "127.0.0.1", "listen address (127.0.0.1 local only, 0.0.0.0 for LAN)");
  flags.boolFlag(&opt.tls, "tls", true, "serve HTTPS with auto self-signed cert (required for HTTPS POS pages)");
  flags.boolFlag(&opt.noTLS, "no-tls", false, "serve plain HTTP only (legacy local HTTP POS)");
  flags.stringFlag(&opt.tlsDir, "tls-dir", "", "directory for TLS cert (default: OS user config dir)");
  flags.stringFlag(&opt.tlsSAN, "tls-san", "", "extra cert SANs (comma-separated IPs/hostnames for LAN/iPad)");
  flags.boolFlag(&opt.tlsRegen, "tls-regen", false, "regenerate self-signed cert");
  flags.boolFlag(&opt.installCert, "install-cert", false,
                 "install local CA into OS trust store (macOS keychain / Windows Trusted Root) and exit");
  flags.boolFlag(&opt.version, "version", false, "print version and exit");
}

std::string utcDate(std::chrono::system_clock::time_point when) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
  return base::strformat("%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                         static_cast<unsigned>(day.day()));
}

// True when the present server certificate cannot be used much longer: it
// cannot be read as a certificate, it ends within kRenewBefore, its key does
// not belong to it, or the CA in the folder did not sign it (both of these
// after a start killed between two writes). Logs why. The key is checked by
// loading the pair into a TLS context, kept in `loaded` for serving.
bool serverCertNeedsRenewal(const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                            std::shared_ptr<ssl::context>& loaded) {
  if (!base::isRegularPath(certPath)) return false;  // made anew in any case
  const auto notAfter = tls::CertNotAfter(certPath);
  if (!notAfter.ok()) {
    base::logf("[marvek-print] TLS server cert unreadable (%s), regenerating", notAfter.error().c_str());
    return true;
  }
  if (*notAfter - std::chrono::system_clock::now() < kRenewBefore) {
    base::logf("[marvek-print] TLS server cert expires %s, regenerating", utcDate(*notAfter).c_str());
    return true;
  }
  if (base::isRegularPath(keyPath)) {
    auto context = httpserver::loadServerTLS(certPath, keyPath);
    if (!context.ok()) {
      base::logLine("[marvek-print] TLS server key does not match its cert, regenerating");
      return true;
    }
    loaded = std::move(*context);
  }
  if (base::isRegularPath(caPath) && !tls::ServerCertIssuedBy(certPath, caPath)) {
    base::logLine("[marvek-print] TLS server cert not issued by the TLS CA, regenerating");
    return true;
  }
  return false;
}

// -install-cert: adds the CA to the trust store instead of serving. The
// outcome also goes to the terminal, where the command was typed.
int installCA(bool tlsOn, const std::string& caFile, const std::string& localURL) {
  if (!tlsOn) {
    base::logLine("install-cert requires TLS enabled");
    std::fprintf(stderr, "install-cert requires TLS enabled\n");
    return 1;
  }
  const auto [result, err] = certinstall::InstallTrustedCert(caFile, localURL + "/health");
  if (!result.Command.empty()) base::logf("[marvek-print] command: %s", result.Command.c_str());
  if (err) {
    base::logf("[marvek-print] install cert failed: %s", err.c_str());
    std::fprintf(stderr, "install cert failed: %s\n", err.c_str());
    return 1;
  }
  base::logf("[marvek-print] %s", result.Message.c_str());
  std::printf("%s\n", result.Message.c_str());
  std::fflush(stdout);
  return 0;
}

// After a failed listen: when the port answers, another agent (or another
// program) has it; the user who started this one by hand is told so.
void reportTakenPort(const std::string& bind, int port) {
  std::string host(base::trimSpace(bind));
  if (host.empty() || base::bindsAllInterfaces(host)) host = "127.0.0.1";
  if (host == "::") host = "::1";
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return;
  net::io_context io;
  tcp::socket probe(io);
  probe.connect(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
  if (ec) return;
  const std::string text = base::strformat(
      "[marvek-print] another agent is already running: port %d answers; this one exits", port);
  base::logLine(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Serves through the watchdog: this process runs the agent as its child and
// starts it again when it crashes. Nothing when this executable cannot be
// found again; the caller then serves itself.
std::optional<int> serveWatched(const std::vector<std::string>& args) {
  const std::string self = base::executablePath();
  if (self.empty()) {
    base::logLine("[marvek-print] watchdog: own executable not found; serving without it");
    return std::nullopt;
  }
  const std::vector<std::string> childArgs(args.empty() ? args.begin() : args.begin() + 1, args.end());
  logBetweenLinesClosed();
  WatchEvents events;
  events.serving = [] { releaseConsoleWhenAlone(); };
  events.output = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  return watchAgent(self, childArgs, RestartPolicy{}, events);
}

}  // namespace

int runAgent(const std::vector<std::string>& args) {
  // The agent the watchdog runs: its start was logged by the watchdog.
  const std::string watchdog = base::getEnv(kWatchdogVariable);
  const bool unwatched = watchdog == kNoWatchdog;
  const bool watched = !watchdog.empty() && !unwatched;
  setupAgentLog(!watched);
  if (watched && !base::dieWithParent(std::atol(watchdog.c_str()))) return 1;
  if (!watched) bootLog();

  const std::string program = args.empty() ? "marvek-print" : args.front();
  Options opt;
  FlagSet flags(program);
  defineFlags(flags, opt);
  switch (flags.parse(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()))) {
    case FlagSet::Outcome::help:
      std::fputs(flags.usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::error:
      std::fprintf(stderr, "%s\n%s", flags.errorText().c_str(), flags.usage().c_str());
      return 2;
    case FlagSet::Outcome::parsed:
      break;
  }

  const std::string platform = base::platformText();
  if (opt.version) {
    const std::string line = base::strformat("marvek-print %s (%s)", kVersion, platform.c_str());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    base::logf("[marvek-print] %s", line.c_str());
    return 0;
  }

  if (!watched && !unwatched && !opt.installCert) {
    if (const std::optional<int> status = serveWatched(args)) return *status;
  }

  base::logf("[marvek-print] starting v%s args=%s", kVersion, base::quoteList(args).c_str());
  const bool tlsOn = opt.tls && !opt.noTLS;

  std::string certDir(base::trimSpace(opt.tlsDir));
  if (certDir.empty()) {
    auto dir = tls::DefaultCertDir();
    if (!dir.ok()) {
      base::logLine(dir.error().text());
      return 1;
    }
    certDir = *dir;
  }
  // Before any of its files is read: a folder another user controls is
  // refused, with what to do, also on the console of whoever started us.
  if (const base::Error unsafe = tls::CheckCertDir(certDir)) {
    base::logLine(unsafe.text());
    std::fprintf(stderr, "%s\n", unsafe.text().c_str());
    std::fflush(stderr);
    return 1;
  }

  const std::vector<std::string> names = tls::BuildTLSSANs(opt.bind, opt.tlsSAN);
  // One regeneration at most, with its first reason logged: an unusable
  // certificate is renewed whatever names it carries.
  bool regenerate = opt.tlsRegen;
  const std::string caPath = base::joinPath(certDir, "ca.pem");
  if (tls::CAKeyUnusable(caPath, base::joinPath(certDir, "ca-key.pem"))) {
    // Logged even with -tls-regen: the devices that trust the old CA must be told.
    base::logLine("[marvek-print] TLS CA key does not match its cert or is encrypted, making a new CA "
                  "(devices must install the new ca.pem)");
    regenerate = true;
  }
  std::shared_ptr<ssl::context> loaded;  // the present pair, when it stays
  if (!regenerate) {
    const std::string certPath = base::joinPath(certDir, "cert.pem");
    regenerate = serverCertNeedsRenewal(certPath, base::joinPath(certDir, "key.pem"), caPath, loaded);
    if (!regenerate && base::bindsAllInterfaces(opt.bind) && tls::CertMissingSANs(certPath, names)) {
      base::logLine("[marvek-print] LAN IP changed, regenerating server TLS cert");
      regenerate = true;
    }
  }

  const auto certs = tls::EnsureLocalhostCert(certDir, names, regenerate);
  if (!certs.ok()) {
    base::logLine(certs.error().text());
    return 1;
  }

  const int port = opt.port > 0 ? opt.port : kDefaultPort;
  if (opt.installCert) return installCA(tlsOn, certs->caFile, tls::BridgeListenURLs(tlsOn, opt.bind, port).local);

  Config cfg{port, opt.bind, certDir, kVersion, platform};
  cfg.AllowedOrigins = parseOriginList(opt.allowOrigin);
  // Kept jobs beside agent.log, where the shop's support looks.
  if (const std::string logDir = base::agentLogDir(); !logDir.empty()) cfg.SpoolDir = base::joinPath(logDir, "spool");
  std::shared_ptr<CertKeeper> keeper;
  if (tlsOn) {
    // Loaded before anything listens, so "listening" means able to answer.
    if (certs->written) loaded.reset();
    auto started =
        CertKeeper::start({.certDir = certDir, .bindHost = opt.bind, .extraNames = opt.tlsSAN}, *certs, loaded);
    if (!started.ok()) {
      base::logLine(started.error().text());
      return 1;
    }
    keeper = std::move(*started);
    cfg.Certificates = keeper;
  }
  Server server = NewServer(std::move(cfg));
  const tls::ListenURLs urls = tls::BridgeListenURLs(tlsOn, opt.bind, port);

  auto listener = server.listen();
  if (!listener.ok()) {
    base::logLine(listener.error().text());
    reportTakenPort(opt.bind, port);
    return 1;
  }
  // Only the agent that holds the port prints what an earlier run kept.
  server.loadKeptJobs();
  base::logf("[marvek-print] v%s listening on %s", kVersion, urls.local.c_str());
  for (const std::string& lan : urls.lan) {
    base::logf("[marvek-print] LAN bridge: %s (iPad/other devices must install CA from %s/ca.pem)", lan.c_str(),
               lan.c_str());
  }

  if (tlsOn) {
    base::logf("[marvek-print] TLS server cert: %s", certs->certFile.c_str());
    base::logf("[marvek-print] TLS CA cert: %s (install this with -install-cert)", certs->caFile.c_str());
    base::logf("[marvek-print] setup guide: %s/setup", urls.local.c_str());
    base::logf("[marvek-print] install CA: `%s -install-cert` (or run the installer again)", program.c_str());
  } else {
    base::logLine("[marvek-print] warning: plain HTTP cannot be used from HTTPS POS pages (mixed content)");
  }
  if (watched) {
    std::printf("%s\n", kServingLine);  // the watchdog reads it from a pipe
    std::fflush(stdout);
  } else {
    releaseConsoleWhenAlone();
  }
  const base::Error err = (*listener)->Serve(server, keeper ? keeper->tlsContext() : nullptr);
  if (err) base::logLine(err.text());
  return 1;
}

}  // namespace printagent::agent
