// One complete installation or update, step by step. It stops at the first
// failing step and undoes nothing; every completed step leaves a line in the
// install log.
#include "printagent/wininstall/install.h"

#include "printagent/base/env.h"
#include "printagent/base/files.h"
#include "printagent/base/product.h"
#include "printagent/certinstall/certinstall.h"
#include "printagent/tls/names.h"
#include "printagent/tls/served_cert.h"
#include "printagent/tls/tls.h"
#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

namespace {

constexpr milliseconds kHealthLimit = std::chrono::seconds(45);
constexpr const char* kFirewallRule = "name=Marvek Print Agent";

struct InstallPaths {
  std::string installDir;
  std::string exe;
  std::string staging;
  std::string startScript;
  std::string diagnoseScript;
  std::string tlsDir;
};

InstallPaths installPaths() {
  InstallPaths p;
  p.installDir = base::joinPath(base::joinPath(base::getEnv("ProgramFiles"), "Marvek"), "PrintAgent");
  p.exe = base::joinPath(p.installDir, kAgentExeName);
  p.staging = p.exe + ".new";
  p.startScript = base::joinPath(p.installDir, "start-agent.cmd");
  p.diagnoseScript = base::joinPath(p.installDir, "diagnose.cmd");
  p.tlsDir = base::joinPath(base::getEnv("LOCALAPPDATA"), base::kProductDirName);
  return p;
}

// The CA's SHA-256 fingerprint, for the shop to compare with what a tablet
// got before trusting it; empty when the CA cannot be read back.
std::string caFingerprint(const tls::CertPaths& cert) {
  auto served = tls::describeServedCertificate(cert.certFile, cert.caFile);
  return served.ok() ? served->caFingerprint : std::string();
}

// Where the agent can be reached and what to do next; the LAN lines only
// when the machine has a LAN address.
std::string successText(const std::string& diagnoseScript, const std::string& lanAddress,
                        const std::string& fingerprint) {
  std::string text = "Marvek Print Agent installed successfully.\r\n\r\n";
  text += "Local PC : https://127.0.0.1:9110\r\n";
  if (!lanAddress.empty()) {
    text += base::strformat("LAN/iPad : https://%s:9110\r\n", lanAddress.c_str());
    text += base::strformat("iPad setup: https://%s:9110/setup\r\n", lanAddress.c_str());
  }
  if (!fingerprint.empty()) text += "CA fingerprint (SHA-256): " + fingerprint + "\r\n";
  text += "\r\nFully quit Chrome/Edge, then test POS/Admin printers.\r\n";
  text += "Install CA on iPad separately using the Setup page.\r\n";
  text += "\r\nIf printing fails later, run:\r\n";
  text += diagnoseScript;
  return text;
}

// The error as one log line: the box's blank lines become a space.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// The steps, in an order that stops the running agent only after the last
// step that can fail without it: until then a failure leaves the old agent
// serving, and the new files are used from the next logon on.
base::Result<std::string> installSteps(std::string_view agentBytes) {
  logStep("install started");
  const InstallPaths paths = installPaths();

  if (base::Error err = base::makeDirs(paths.installDir, 0755)) return base::Error::wrap("create install dir", err);
  if (base::Error err = writeDiagnoseScript(paths.installDir)) logStep("diagnose script skipped: %s", err.c_str());

  if (base::Error err = base::writeFile(paths.staging, agentBytes, 0755)) return base::Error::wrap("write agent", err);
  logStep("wrote agent bytes to %s", paths.staging.c_str());
  awaitDefenderScan(paths.staging);
  if (base::Error err = activateAgent(paths.staging, paths.exe)) return base::Error::wrap("activate agent", err);
  logStep("activated agent at %s", paths.exe.c_str());

  if (base::Error err = writeStartScript(paths.startScript, paths.exe, paths.tlsDir)) {
    return base::Error::wrap("write start script", err);
  }
  logStep("wrote start script %s", paths.startScript.c_str());
  // diagnose.cmd reads the TLS folder from here: whoever runs it, the
  // agent's folder is the installing account's.
  if (base::Error err = writeAgentPaths(paths.installDir, paths.tlsDir)) {
    logStep("diagnose paths skipped: %s", err.c_str());
  }

  if (base::Error err = base::makeDirs(paths.tlsDir, 0700)) return base::Error::wrap("create tls dir", err);
  // A new server certificate for the current addresses; an existing CA is
  // kept. The running agent keeps the pair it loaded until it is restarted.
  base::Result<tls::CertPaths> cert = tls::EnsureLocalhostCert(paths.tlsDir, tls::BuildTLSSANs("0.0.0.0", ""), true);
  if (!cert.ok()) return base::Error::wrap("generate TLS cert", cert.error());
  logStep("generated TLS cert in %s", paths.tlsDir.c_str());

  auto [trust, trustErr] = certinstall::InstallTrustedCert(cert->caFile);
  if (trustErr) return base::Error::wrap("install certificate failed: " + trust.Message, trustErr);
  logStep("installed CA: %s", trust.Message.c_str());

  // The task's and the health wait's errors are complete sentences for the user.
  if (base::Error err = registerLogonTask(paths.startScript)) return err;
  logStep("registered logon task");

  // Only now: the new agent needs the port the old one holds.
  stopExistingAgent();
  removeOldAgent(paths.exe);
  logStep("stopped existing agent if any");

  awaitDefenderScan(paths.exe);
  base::Result<base::DetachedChild> agent = launchAgentNow(paths.exe, paths.tlsDir);
  if (!agent.ok()) return base::Error::wrap("start agent", agent.error());
  logStep("launched agent process");

  if (base::Error err = awaitAgentHealth(kHealthLimit, {}, &*agent)) return err;
  logStep("health check passed");

  // A reinstall replaces the rule instead of adding a second one; deleting
  // a rule that is not there fails, which is fine.
  runCommand("netsh", {"advfirewall", "firewall", "delete", "rule", kFirewallRule});
  runCommand("netsh", {"advfirewall", "firewall", "add", "rule", kFirewallRule, "dir=in", "action=allow",
                       "program=" + paths.exe, "enable=yes"});
  logStep("firewall rule applied");

  std::string text = successText(paths.diagnoseScript, firstLANIPv4(), caFingerprint(*cert));
  logStep("install finished");
  return text;
}

}  // namespace

base::Result<std::string> Install(std::string_view agentBytes) {
  if (agentBytes.empty()) return base::Error("agent binary is empty");
  base::Result<std::string> result = installSteps(agentBytes);
  // The failure box points at this log; it must say what failed.
  if (!result.ok()) logStep("install failed: %s", oneLine(result.error().text()).c_str());
  return result;
}

}  // namespace printagent::wininstall
