// /setup: the page from which a cashier PC is set up and a tablet downloads
// the local certificate authority.
#include "printagent/setup.h"

#include <algorithm>
#include <array>
#include <memory>

#include "printagent/base/env.h"
#include "printagent/base/strings.h"
#include "printagent/envelope.h"
#include "printagent/qr/qr.h"
#include "printagent/server.h"
#include "printagent/tls/ip.h"
#include "printagent/tls/names.h"
#include "printagent/tls/served_cert.h"

namespace printagent {

namespace {

// Shown instead of the fingerprint while no certificate can be read.
constexpr std::string_view kNoFingerprintEN = "not available: the agent has no certificate yet";
constexpr std::string_view kNoFingerprintZH = "暂不可用：Agent 尚无证书";

// An inline QR code of url, or nothing in the rare case it cannot be drawn:
// the address stays listed as text.
std::string qrCodeOf(const std::string& url) {
  auto symbol = qr::encode(url);
  if (!symbol.ok()) return {};
  const std::string u = htmlEscape(url);
  return qr::toSVG(*symbol, "class=\"qr\" data-url=\"" + u + "\" aria-label=\"QR code: " + u + "\"");
}

}  // namespace

const std::string_view kLANFallbackEN =
    "<p>Agent listens on this PC only. Reinstall using the Mac <code>.pkg</code> or Windows "
    "<code>Setup.exe</code> to enable LAN access.</p>";
const std::string_view kLANFallbackZH =
    "<p>当前 Agent 仅监听本机。请重新运行 Mac <code>.pkg</code> 或 Windows <code>Setup.exe</code> "
    "安装包以开启局域网。</p>";

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string buildLANListHTML(const std::vector<std::string>& urls, bool withQRCodes) {
  if (urls.empty()) return {};
  std::string out = "<ul>";
  for (const std::string& url : urls) {
    const std::string u = htmlEscape(url);
    // The separators are a space, U+00B7 MIDDLE DOT and a space.
    out += "<li><code>" + u + "</code> \u00B7 <a href=\"" + u + "/setup\">/setup</a> \u00B7 <a href=\"" + u +
           "/health\">/health</a>";
    if (withQRCodes) out += qrCodeOf(url + "/setup");
    out += "</li>";
  }
  out += "</ul>";
  return out;
}

std::string lanListOr(std::string_view html, std::string_view fallback) {
  return std::string(base::trimSpace(html).empty() ? fallback : html);
}

namespace {

// The address of "<scheme>://<address>:<port>".
std::string_view hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.rfind(':'));
}

bool isRFC1918(const std::array<unsigned char, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool isLinkLocal(const std::array<unsigned char, 4>& ip) { return ip[0] == 169 && ip[1] == 254; }

}  // namespace

std::vector<std::string> offeredLANURLs(const std::vector<std::string>& lanURLs,
                                        const std::vector<std::string>& coveredAddresses) {
  std::vector<std::string> privateURLs, otherURLs;
  for (const std::string& url : lanURLs) {
    const std::string_view host = hostOf(url);
    const auto ip = tls::parseIP(host);
    const auto v4 = ip ? tls::ipv4Of(*ip) : std::nullopt;
    if (!v4 || isLinkLocal(*v4)) continue;
    if (std::find(coveredAddresses.begin(), coveredAddresses.end(), host) == coveredAddresses.end()) continue;
    (isRFC1918(*v4) ? privateURLs : otherURLs).push_back(url);
  }
  privateURLs.insert(privateURLs.end(), otherURLs.begin(), otherURLs.end());
  return privateURLs;
}

namespace {

struct Marker {
  std::string_view name;
  std::string value;
};

// Replaces every {{NAME}} of the given markers in one pass over the
// template, so a value that itself looks like a marker stays as it is.
std::string fillMarkers(std::string_view page, const std::vector<Marker>& markers) {
  std::string out;
  out.reserve(page.size() + 1024);
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(page.substr(pos, open - pos));
    const Marker* found = nullptr;
    for (const Marker& m : markers) {
      if (page.substr(open + 2).starts_with(m.name) && page.substr(open + 2 + m.name.size()).starts_with("}}")) {
        found = &m;
      }
    }
    if (found == nullptr) {
      out.append("{{");
      pos = open + 2;
      continue;
    }
    out.append(found->value);
    pos = open + 2 + found->name.size() + 2;
  }
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

// Moves each panel's tablet section in front of its PC section, the
// whitespace between them kept.
std::string tabletStepsFirst(std::string_view page) {
  static constexpr std::string_view kPC = "<section class=\"pc-steps\">";
  static constexpr std::string_view kTablet = "<section class=\"tablet-steps\">";
  static constexpr std::string_view kEnd = "</section>";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t pc; (pc = page.find(kPC, pos)) != std::string_view::npos;) {
    const std::size_t pcEnd = page.find(kEnd, pc);
    const std::size_t tablet = page.find(kTablet, pcEnd);
    const std::size_t tabletEnd = page.find(kEnd, tablet);
    if (tabletEnd == std::string_view::npos) break;  // the template keeps both, in this order
    out.append(page.substr(pos, pc - pos));
    out.append(page.substr(tablet, tabletEnd + kEnd.size() - tablet));
    out.append(page.substr(pcEnd + kEnd.size(), tablet - pcEnd - kEnd.size()));
    out.append(page.substr(pc, pcEnd + kEnd.size() - pc));
    pos = tabletEnd + kEnd.size();
  }
  out.append(page.substr(pos));
  return out;
}

bool isLoopback(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

bool openedFromAnotherDevice(const httpserver::Endpoints& conn) {
  const net::ip::address local = conn.local.address();
  return !local.is_unspecified() && !isLoopback(local);
}

std::string renderSetupPage(const SetupPageContent& content) {
  const std::string list = buildLANListHTML(content.lanURLs, /*withQRCodes=*/true);
  const std::string fingerprint = htmlEscape(content.caFingerprint);
  const std::string page = content.tabletFirst ? tabletStepsFirst(kSetupPageTemplate) : std::string(kSetupPageTemplate);
  return fillMarkers(page, {
                               {"LOCAL_URL", htmlEscape(content.localURL)},
                               {"LAN_LIST_EN", lanListOr(list, kLANFallbackEN)},
                               {"LAN_LIST_ZH", lanListOr(list, kLANFallbackZH)},
                               {"CA_FINGERPRINT_EN", fingerprint.empty() ? std::string(kNoFingerprintEN) : fingerprint},
                               {"CA_FINGERPRINT_ZH", fingerprint.empty() ? std::string(kNoFingerprintZH) : fingerprint},
                               {"PC_NO", content.tabletFirst ? "2" : "1"},
                               {"TABLET_NO", content.tabletFirst ? "1" : "2"},
                           });
}

// What the agent serves now. Asking the source to check the addresses never
// waits: an address gained just now shows once its certificate is served.
std::shared_ptr<const tls::ServedCertificate> Server::servedCertificate() const {
  if (cfg.Certificates) {
    cfg.Certificates->checkSoon();
    return cfg.Certificates->current();
  }
  const std::string dir = certDir();
  const auto inDir = [&dir](const char* name) { return dir.empty() ? std::string(name) : base::joinPath(dir, name); };
  auto served = tls::describeServedCertificate(inDir("cert.pem"), inDir("ca.pem"));
  if (!served.ok()) return nullptr;
  return std::make_shared<const tls::ServedCertificate>(std::move(*served));
}

void Server::handleSetup(Response& w, Request& r, const httpserver::Endpoints& conn) const {
  if (r.method_string() != "GET") return writeMethodNotAllowed(w);
  // Always the https form: tablets must reach the agent over TLS. The LAN
  // addresses are looked up anew and offered once the certificate covers them.
  const tls::ListenURLs urls = tls::BridgeListenURLs(/*tlsOn=*/true, cfg.BindHost, cfg.Port);
  const auto served = servedCertificate();
  const std::vector<std::string> lan =
      served ? offeredLANURLs(urls.lan, served->ipv4Addresses) : std::vector<std::string>{};
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.body() = renderSetupPage({
      .localURL = urls.local,
      .lanURLs = lan,
      .caFingerprint = served ? served->caFingerprint : std::string(),
      .tabletFirst = openedFromAnotherDevice(conn),
  });
}

}  // namespace printagent
