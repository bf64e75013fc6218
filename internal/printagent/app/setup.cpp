// /setup: the page from which a cashier PC is set up and a tablet downloads
// the local certificate authority.
#include "printagent/app/setup.h"

#include <algorithm>
#include <array>
#include <memory>

#include "printagent/base/address.h"
#include "printagent/base/env.h"
#include "printagent/base/strings.h"
#include "printagent/app/envelope.h"
#include "printagent/qr/qr.h"
#include "printagent/app/server.h"
#include "printagent/tls/ip.h"
#include "printagent/tls/names.h"
#include "printagent/tls/served_cert.h"

namespace printagent::app {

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
    "<p>Agent listens on this PC only. To let tablets connect, run the installer again (Mac "
    "<code>marvek-print-agent-*.pkg</code>, Windows <code>marvek-print-agent-*-setup.exe</code>): it sets the "
    "agent up for the shop's network.</p>";
const std::string_view kLANFallbackZH =
    "<p>当前 Agent 仅监听本机。要让平板连接，请再次运行安装程序（Mac <code>marvek-print-agent-*.pkg</code>，"
    "Windows <code>marvek-print-agent-*-setup.exe</code>）：它会让 Agent 在店内网络中提供服务。</p>";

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

}  // namespace

std::vector<std::string> offeredLANURLs(const std::vector<std::string>& lanURLs,
                                        const std::vector<std::string>& coveredAddresses) {
  std::vector<std::string> privateURLs, otherURLs;
  for (const std::string& url : lanURLs) {
    const std::string_view host = hostOf(url);
    const auto ip = tls::parseIP(host);
    const auto v4 = ip ? tls::ipv4Of(*ip) : std::nullopt;
    if (!v4 || base::isLinkLocal(net::ip::address_v4(*v4))) continue;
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

struct Section {
  std::string_view name;
  bool shown;
};

// Keeps or drops the template's conditional parts: {{#name}}...{{/name}}
// stays when the section is shown, {{^name}}...{{/name}} when it is not;
// the markers go either way. Parts of different names may nest.
std::string applySections(std::string_view page, const std::vector<Section>& sections) {
  std::string out(page);
  for (const Section& section : sections) {
    const std::string close = "{{/" + std::string(section.name) + "}}";
    for (const char kind : {'#', '^'}) {
      const std::string open = "{{" + std::string(1, kind) + std::string(section.name) + "}}";
      const bool keep = (kind == '#') == section.shown;
      for (std::size_t at; (at = out.find(open)) != std::string::npos;) {
        const std::size_t end = out.find(close, at);
        if (end == std::string::npos) break;  // the template closes every part it opens
        if (keep) {
          out.erase(end, close.size());
          out.erase(at, open.size());
        } else {
          out.erase(at, end + close.size() - at);
        }
      }
    }
  }
  return out;
}

// The fingerprint with a break opportunity after each colon only, so a
// narrow screen wraps it between bytes, never inside one.
std::string fingerprintHTML(std::string_view fingerprint) {
  std::string out;
  for (const std::string& byte : base::split(fingerprint, ':')) {
    if (!out.empty()) out += ":<wbr>";
    out += htmlEscape(byte);
  }
  return out;
}

// The addresses of the status line, each as code.
std::string addressesHTML(const std::string& localURL, const std::vector<std::string>& lanURLs) {
  std::string out = "<code>" + htmlEscape(localURL) + "</code>";
  for (const std::string& url : lanURLs) out += ", <code>" + htmlEscape(url) + "</code>";
  return out;
}

// The agent URL a tablet enters: the address it opened this page at, else
// the first LAN address offered; without one, where to find it.
std::string tabletURLHTML(const SetupPageContent& content, bool chinese) {
  if (!content.tabletURL.empty()) return "<code>" + htmlEscape(content.tabletURL) + "</code>";
  if (content.lanURLs.empty()) {
    return chinese ? "电脑的局域网地址（Agent 目前仅监听本机，见上文）"
                   : "the PC's LAN address (the agent listens on this PC only for now, see above)";
  }
  std::string out = "<code>" + htmlEscape(content.lanURLs.front()) + "</code>";
  if (content.lanURLs.size() > 1) out += chinese ? "（或上面列出的其他地址）" : " (or another address listed above)";
  return out;
}

}  // namespace

bool openedFromAnotherDevice(const httpserver::Endpoints& conn) {
  const net::ip::address local = base::unmapped(conn.local.address());
  return !local.is_unspecified() && !base::isThisPC(local);
}

std::string addressURL(const net::ip::tcp::endpoint& local) {
  const net::ip::address address = base::unmapped(local.address());
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "https://" + host + ":" + std::to_string(local.port());
}

std::string renderSetupPage(const SetupPageContent& content) {
  // A tablet is past the QR codes: it gets the download instead.
  const std::string list = content.tabletFirst ? "" : buildLANListHTML(content.lanURLs, /*withQRCodes=*/true);
  const std::string fingerprint = fingerprintHTML(content.caFingerprint);
  const bool lan = !content.lanURLs.empty();
  const std::string page = applySections(kSetupPageTemplate, {
                                                                 {"tablet", content.tabletFirst},
                                                                 {"lan", lan},
                                                                 // no tablet can reach it yet: its steps folded
                                                                 {"pconly", !content.tabletFirst && !lan},
                                                             });
  return fillMarkers(page, {
                               {"VERSION", htmlEscape(content.version)},
                               {"ADDRESSES", addressesHTML(content.localURL, content.lanURLs)},
                               {"LOCAL_URL", htmlEscape(content.localURL)},
                               {"LAN_LIST_EN", lanListOr(list, kLANFallbackEN)},
                               {"LAN_LIST_ZH", lanListOr(list, kLANFallbackZH)},
                               {"CA_FINGERPRINT_EN", fingerprint.empty() ? std::string(kNoFingerprintEN) : fingerprint},
                               {"CA_FINGERPRINT_ZH", fingerprint.empty() ? std::string(kNoFingerprintZH) : fingerprint},
                               {"TABLET_URL_EN", tabletURLHTML(content, /*chinese=*/false)},
                               {"TABLET_URL_ZH", tabletURLHTML(content, /*chinese=*/true)},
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

Response Server::handleSetup(Request& r, const httpserver::Endpoints& conn) const {
  if (r.method_string() != "GET") return methodNotAllowed();
  // Always the https form: tablets must reach the agent over TLS. The LAN
  // addresses are looked up anew and offered once the certificate covers them.
  const tls::ListenURLs urls = tls::BridgeListenURLs(/*tlsOn=*/true, cfg.BindHost, cfg.Port);
  const auto served = servedCertificate();
  const std::vector<std::string> lan =
      served ? offeredLANURLs(urls.lan, served->ipv4Addresses) : std::vector<std::string>{};
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "text/html; charset=utf-8");
  const bool fromTablet = openedFromAnotherDevice(conn);
  w.body() = renderSetupPage({
      .localURL = urls.local,
      .lanURLs = lan,
      .caFingerprint = served ? served->caFingerprint : std::string(),
      .version = cfg.Version,
      .tabletFirst = fromTablet,
      .tabletURL = fromTablet ? addressURL(conn.local) : std::string(),
  });
  return w;
}

}  // namespace printagent::app
