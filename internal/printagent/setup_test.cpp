#include "printagent/setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "printagent/qr/qr.h"
#include "printagent/server.h"
#include "printagent/tls/names.h"
#include "printagent/tls/tls.h"
#include "tests/support/request.h"
#include "tests/support/temp_dir.h"

namespace printagent {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// The two language panels of a rendered page.
struct Panels {
  std::string en, zh;
};
Panels panels(const std::string& page) {
  const std::size_t en = page.find("id=\"panel-en\"");
  const std::size_t zh = page.find("id=\"panel-zh\"");
  const std::size_t script = page.find("<script>");
  EXPECT_NE(en, std::string::npos);
  EXPECT_NE(zh, std::string::npos);
  EXPECT_NE(script, std::string::npos);
  return {page.substr(en, zh - en), page.substr(zh, script - zh)};
}

TEST(SetupPage, LANListFormatAndEscaping) {
  EXPECT_EQ(buildLANListHTML({}), "");
  EXPECT_EQ(
      buildLANListHTML({"https://192.168.1.20:9110", "https://10.0.0.5:9110"}),
      "<ul>"
      "<li><code>https://192.168.1.20:9110</code> \xC2\xB7 <a href=\"https://192.168.1.20:9110/setup\">/setup</a> "
      "\xC2\xB7 <a href=\"https://192.168.1.20:9110/health\">/health</a></li>"
      "<li><code>https://10.0.0.5:9110</code> \xC2\xB7 <a href=\"https://10.0.0.5:9110/setup\">/setup</a> "
      "\xC2\xB7 <a href=\"https://10.0.0.5:9110/health\">/health</a></li>"
      "</ul>");

  EXPECT_EQ(htmlEscape(R"(a&b'c<d>e"f)"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  const std::string odd = buildLANListHTML({R"(https://x"><script>'&)"});
  EXPECT_EQ(count(odd, "https://x&#34;&gt;&lt;script&gt;&#39;&amp;"), 3u);
  EXPECT_EQ(odd.find("<script>"), std::string::npos);
}

TEST(SetupPage, LANListWithAQRCodeOfEachSetupURL) {
  const std::vector<std::string> urls = {"https://192.168.1.20:9110", "https://10.0.0.5:9443"};
  const std::string list = buildLANListHTML(urls, /*withQRCodes=*/true);
  std::size_t pos = 0;
  for (const std::string& url : urls) {
    // The item as without QR codes, the code after its links.
    const std::string item = "<li><code>" + url + "</code> \xC2\xB7 <a href=\"" + url +
                             "/setup\">/setup</a> \xC2\xB7 <a href=\"" + url +
                             "/health\">/health</a><svg class=\"qr\" data-url=\"" + url + "/setup\"";
    pos = list.find(item, pos);
    ASSERT_NE(pos, std::string::npos) << item;
    auto symbol = qr::encode(url + "/setup");
    ASSERT_TRUE(symbol.ok());
    const std::size_t svgStart = list.find("<svg", pos);
    const std::size_t svgEnd = list.find("</svg></li>", svgStart);
    ASSERT_NE(svgEnd, std::string::npos);
    const std::string svg = list.substr(svgStart, svgEnd + 6 - svgStart);
    // At least 4 CSS pixels per module, the quiet zone included in the size.
    const int side = symbol->width + 2 * qr::kQuietZoneModules;
    EXPECT_GE(qr::kDefaultModulePixels, 4);
    EXPECT_EQ(svg, qr::toSVG(*symbol,
                             "class=\"qr\" data-url=\"" + url + "/setup\" aria-label=\"QR code: " + url + "/setup\""));
    EXPECT_NE(svg.find("width=\"" + std::to_string(side * qr::kDefaultModulePixels) + "\""), std::string::npos);
  }
  EXPECT_EQ(count(list, "<svg"), 2u);
  EXPECT_EQ(count(buildLANListHTML({R"(https://x"><b>)"}, true), "<b>"), 0u);
}

TEST(SetupPage, OffersCoveredAddressesPrivateFirstWithoutLinkLocal) {
  const std::vector<std::string> lan = {
      "https://203.0.113.5:9110",   // public, covered
      "https://192.168.1.20:9110",  // private, covered
      "https://169.254.7.1:9110",   // link-local, covered: never offered
      "https://172.32.0.1:9110",    // just above 172.16/12: public
      "https://10.0.0.5:9110",      // private
      "https://192.168.9.9:9110",   // private, not covered yet
      "https://172.31.255.1:9110",  // top of 172.16/12
      "https://100.64.0.1:9110",    // shared address space, not RFC 1918
      "https://172.15.0.1:9110",    // just below 172.16/12
      "https://172.16.0.1:9110",    // bottom of 172.16/12
  };
  const std::vector<std::string> covered = {"10.0.0.5",     "169.254.7.1", "172.16.0.1",   "172.15.0.1", "100.64.0.1",
                                            "172.31.255.1", "172.32.0.1",  "192.168.1.20", "203.0.113.5"};
  EXPECT_EQ(offeredLANURLs(lan, covered), (std::vector<std::string>{
                                              "https://192.168.1.20:9110",
                                              "https://10.0.0.5:9110",
                                              "https://172.31.255.1:9110",
                                              "https://172.16.0.1:9110",
                                              "https://203.0.113.5:9110",
                                              "https://172.32.0.1:9110",
                                              "https://100.64.0.1:9110",
                                              "https://172.15.0.1:9110",
                                          }));
  EXPECT_EQ(offeredLANURLs(lan, {}), std::vector<std::string>{});
  // A certificate name that is no address of this PC is not offered either.
  EXPECT_EQ(offeredLANURLs({"https://10.0.0.5:9110"}, {"10.0.0.6", "10.0.0.50"}), std::vector<std::string>{});
}

TEST(SetupPage, LANListOrFallsBackOnBlank) {
  EXPECT_EQ(lanListOr("", "fb"), "fb");
  EXPECT_EQ(lanListOr(" \n\t", "fb"), "fb");
  EXPECT_EQ(lanListOr("<ul></ul>", "fb"), "<ul></ul>");
  EXPECT_EQ(kLANFallbackEN,
            "<p>Agent listens on this PC only. Reinstall using the Mac <code>.pkg</code> or Windows "
            "<code>Setup.exe</code> to enable LAN access.</p>");
  EXPECT_EQ(
      kLANFallbackZH,
      "<p>\u5f53\u524d Agent \u4ec5\u76d1\u542c\u672c\u673a\u3002\u8bf7\u91cd\u65b0\u8fd0\u884c Mac <code>.pkg</code> "
      "\u6216 Windows <code>Setup.exe</code> \u5b89\u88c5\u5305\u4ee5\u5f00\u542f\u5c40\u57df\u7f51\u3002</p>");
}

TEST(SetupPage, WithoutLANAddressesEachPanelShowsItsFallback) {
  const std::string page = renderSetupPage({.localURL = "https://127.0.0.1:9110"});
  const Panels p = panels(page);
  EXPECT_EQ(count(p.en, kLANFallbackEN), 1u);
  EXPECT_EQ(count(p.zh, kLANFallbackZH), 1u);
  EXPECT_EQ(count(page, kLANFallbackEN), 1u);
  EXPECT_EQ(count(page, kLANFallbackZH), 1u);
  EXPECT_EQ(count(p.en, "<code>https://127.0.0.1:9110</code>"), 2u);
  EXPECT_EQ(count(p.zh, "<code>https://127.0.0.1:9110</code>"), 2u);
  EXPECT_EQ(page.find("<ul><li><code>"), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);  // no QR code on loopback only
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // Without a certificate the fingerprint says so.
  EXPECT_NE(p.en.find("<code class=\"ca-fingerprint\">not available: the agent has no certificate yet</code>"),
            std::string::npos);
  EXPECT_NE(p.zh.find("<code class=\"ca-fingerprint\">\u6682\u4e0d\u53ef\u7528"), std::string::npos);
}

TEST(SetupPage, OneLANListInBothPanels) {
  const std::vector<std::string> lan = {"https://192.168.1.20:9110", "https://10.0.0.5:9110"};
  const std::string page = renderSetupPage({.localURL = "https://127.0.0.1:9110", .lanURLs = lan});
  const Panels p = panels(page);
  const std::string list = buildLANListHTML(lan, /*withQRCodes=*/true);
  EXPECT_EQ(count(p.en, list), 1u);
  EXPECT_EQ(count(p.zh, list), 1u);
  EXPECT_EQ(page.find(kLANFallbackEN), std::string::npos);
  EXPECT_EQ(page.find(kLANFallbackZH), std::string::npos);
}

TEST(SetupPage, ValuesAreEscapedAndFilledOnce) {
  // A value that looks like a marker stays as it is.
  const std::string page = renderSetupPage({.localURL = R"(https://h/{{LAN_LIST_EN}}&'<>")",
                                            .lanURLs = {"https://{{LOCAL_URL}}"},
                                            .caFingerprint = "{{PC_NO}}<AB:CD>"});
  EXPECT_EQ(count(page, "https://h/{{LAN_LIST_EN}}&amp;&#39;&lt;&gt;&#34;"), 4u);
  // Five times in each panel's list: the text, two links and the QR code's URL and name.
  EXPECT_EQ(count(page, "https://{{LOCAL_URL}}"), 10u);
  EXPECT_EQ(count(page, "<code class=\"ca-fingerprint\">{{PC_NO}}&lt;AB:CD&gt;</code>"), 2u);
  EXPECT_EQ(count(page, "{{"), 16u);
}

TEST(SetupPage, StructureLabelsAndNoExternalResources) {
  const std::string page = renderSetupPage({.localURL = "https://127.0.0.1:9110", .caFingerprint = "AB:CD"});
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Marvek Print Agent Setup</title>",
           "<style>",
           "#7c3aed",
           "max-width:820px",
           ".lang-panel{display:none}",
           ".lang-panel.active{display:block}",
           "id=\"btn-en\" class=\"active\" onclick=\"setLang('en')\">English</button>",
           "id=\"btn-zh\" onclick=\"setLang('zh')\">\u4e2d\u6587</button>",
           "<div id=\"panel-en\" class=\"lang-panel active\">",
           "<div id=\"panel-zh\" class=\"lang-panel\">",
           "<h1>Marvek Print Agent Setup</h1>",
           "<h1>Marvek Print Agent \u5b89\u88c5\u8bf4\u660e</h1>",
           "<a href=\"/ca.pem\">Download CA certificate (ca.pem)</a>",
           "marvek-print-agent-*.pkg",
           "marvek-print-agent-*-setup.exe",
           "Still not working?",
           "no route to host",
           "Cmd+Q",
           "https://&lt;LAN-IP&gt;:9110",
           "'marvek-setup-lang'",
           "function setLang(lang)",
           "'zh-CN'",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  const Panels p = panels(page);
  // The purple button byte for byte in each language, and the additions
  // in both: the DER download, the fingerprint, Android, the browser's
  // permission prompts (the PC's loopback one, the tablet's local network
  // one) and Failed to fetch among the hints.
  EXPECT_NE(p.en.find("<div class=\"download\"><a href=\"/ca.pem\">Download CA certificate (ca.pem)</a></div>"),
            std::string::npos);
  EXPECT_NE(p.zh.find("<div class=\"download\"><a href=\"/ca.pem\">\u4e0b\u8f7d CA \u8bc1\u4e66 (ca.pem)</a></div>"),
            std::string::npos);
  const struct {
    const std::string* panel;
    std::vector<std::string> pc, tablet, anywhere;
  } languages[] = {
      {&p.en,
       {"Access other apps and services on this device", "<b>Apps on device</b>", "<b>Allow</b>", "<b>Block</b>",
        "Site settings"},
       {"Access other devices on your local network", "<b>Local network</b>", "<b>Allow</b>", "<b>Block</b>", "Android",
        "Install a certificate", "CA certificate", "Certificate Trust Settings", "SHA-256"},
       {"Failed to fetch", "Still not working?"}},
      {&p.zh,
       {"\u8bbf\u95ee\u6b64\u8bbe\u5907\u4e0a\u7684\u5176\u4ed6\u5e94\u7528\u548c\u670d\u52a1",
        "<b>\u8bbe\u5907\u4e0a\u7684\u5e94\u7528</b>", "<b>\u5141\u8bb8</b>", "<b>\u5c4f\u853d</b>",
        "\u7f51\u7ad9\u8bbe\u7f6e"},
       {"\u8bbf\u95ee\u672c\u5730\u7f51\u7edc\u4e2d\u7684\u5176\u4ed6\u8bbe\u5907", "<b>\u672c\u5730\u7f51\u7edc</b>",
        "<b>\u5141\u8bb8</b>", "<b>\u5c4f\u853d</b>", "Android", "<b>CA \u8bc1\u4e66</b>",
        "\u8bc1\u4e66\u4fe1\u4efb\u8bbe\u7f6e", "SHA-256"},
       {"Failed to fetch"}},
  };
  for (const auto& language : languages) {
    const std::string& panel = *language.panel;
    const std::size_t pcStart = panel.find("<section class=\"pc-steps\">");
    const std::size_t tabletStart = panel.find("<section class=\"tablet-steps\">");
    ASSERT_NE(pcStart, std::string::npos);
    ASSERT_NE(tabletStart, std::string::npos);
    const std::string pc = panel.substr(pcStart, panel.find("</section>", pcStart) - pcStart);
    const std::string tablet = panel.substr(tabletStart, panel.find("</section>", tabletStart) - tabletStart);
    for (const std::string& text : language.pc) EXPECT_NE(pc.find(text), std::string::npos) << text;
    for (const std::string& text : language.tablet) EXPECT_NE(tablet.find(text), std::string::npos) << text;
    for (const std::string& text : language.anywhere) EXPECT_NE(panel.find(text), std::string::npos) << text;
    EXPECT_EQ(count(panel, "href=\"/ca.pem\""), 1u);
    EXPECT_EQ(count(panel, "href=\"/health\""), 1u);
    EXPECT_EQ(count(panel, "href=\"/ca.crt\""), 3u);  // beside the button, in the iPad and the Android steps
    EXPECT_EQ(count(tablet, "<code class=\"ca-fingerprint\">AB:CD</code>"), 1u);
  }
  // Self-contained: no external scripts, styles, fonts or images.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)\s*=\s*["']?\s*(https?:)?//)", std::regex::icase)));
  for (const char* banned : {"<link", "@import", "url(", "<img", "<iframe", "src="}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  // Roughly 14 KB of UTF-8 before the LAN list.
  EXPECT_GT(page.size(), 12000u);
  EXPECT_LT(page.size(), 16000u);
}

// Through the route table.

Request get(http::verb method, std::string target) { return testsupport::makeRequest(method, target); }

// A certificate source that serves what the test says and counts the checks.
class FakeCertificates : public CertificateSource {
 public:
  explicit FakeCertificates(std::vector<std::string> addresses) {
    served->ipv4Addresses = std::move(addresses);
    served->caFingerprint = "AB:CD";
  }
  std::shared_ptr<const tls::ServedCertificate> current() const override { return served; }
  void checkSoon() override { ++checks; }

  std::shared_ptr<tls::ServedCertificate> served = std::make_shared<tls::ServedCertificate>();
  int checks = 0;
};

TEST(SetupHandler, LoopbackBindShowsFallbacksAndLocalURL) {
  const Server s = NewServer(Config{.Port = 9333, .BindHost = "127.0.0.1"});
  const Response w = s.serve(get(http::verb::get, "/setup"), {});
  EXPECT_EQ(w.result(), http::status::ok);
  EXPECT_EQ(w[http::field::content_type], "text/html; charset=utf-8");
  const Panels p = panels(w.body());
  EXPECT_NE(p.en.find(kLANFallbackEN), std::string::npos);
  EXPECT_NE(p.zh.find(kLANFallbackZH), std::string::npos);
  EXPECT_EQ(count(w.body(), "<code>https://127.0.0.1:9333</code>"), 4u);
}

TEST(SetupHandler, AllInterfacesListTheCoveredLANURLs) {
  const std::vector<std::string> addresses = tls::LocalIPv4SANs();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no LAN IPv4 address";
  auto source = std::make_shared<FakeCertificates>(addresses);
  const Server s = NewServer(Config{.Port = 9334, .BindHost = " 0.0.0.0 ", .Certificates = source});
  const std::vector<std::string> lan = offeredLANURLs(tls::BridgeListenURLs(true, "0.0.0.0", 9334).lan, addresses);
  const Response w = s.serve(get(http::verb::get, "/setup?x=1"), {});
  ASSERT_EQ(w.result(), http::status::ok);
  EXPECT_EQ(source->checks, 1);
  EXPECT_EQ(count(w.body(), "<svg class=\"qr\""), 2 * lan.size());
  const Panels p = panels(w.body());
  if (!lan.empty()) {
    EXPECT_NE(p.en.find(buildLANListHTML(lan, true)), std::string::npos);
    EXPECT_NE(p.zh.find(buildLANListHTML(lan, true)), std::string::npos);
  }
  for (const std::string& url : lan) {
    EXPECT_NE(w.body().find("href=\"" + url + "/setup\""), std::string::npos);
    EXPECT_NE(w.body().find("href=\"" + url + "/health\""), std::string::npos);
  }

  // Until the certificate names an address, the page does not offer it.
  source->served->ipv4Addresses.clear();
  const Response before = s.serve(get(http::verb::get, "/setup"), {});
  EXPECT_NE(panels(before.body()).en.find(kLANFallbackEN), std::string::npos);
  for (const std::string& url : lan) EXPECT_EQ(before.body().find(url), std::string::npos) << url;
}

TEST(SetupHandler, WithoutASourceTheCertificateFilesDecide) {
  const std::vector<std::string> addresses = tls::LocalIPv4SANs();
  const std::vector<std::string> lan = offeredLANURLs(tls::BridgeListenURLs(true, "0.0.0.0", 9335).lan, addresses);
  if (lan.empty()) GTEST_SKIP() << "this machine has no private LAN IPv4 address";
  testsupport::TempDir dir;
  // No files yet: nothing is known to be covered.
  const Server s = NewServer(Config{.Port = 9335, .BindHost = "0.0.0.0", .CertDir = dir.path()});
  EXPECT_EQ(s.serve(get(http::verb::get, "/setup"), {}).body().find(lan.front()), std::string::npos);
  ASSERT_TRUE(tls::EnsureLocalhostCert(dir.path(), addresses, false).ok());
  const Response w = s.serve(get(http::verb::get, "/setup"), {});
  EXPECT_NE(panels(w.body()).en.find(buildLANListHTML(lan, true)), std::string::npos);
  auto served = tls::describeServedCertificate(dir.file("cert.pem"), dir.file("ca.pem"));
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(count(w.body(), "<code class=\"ca-fingerprint\">" + served->caFingerprint + "</code>"), 2u);
}

// Which steps come first follows the connection's local address, never the Host header.
TEST(SetupHandler, TabletStepsFirstWhenOpenedFromAnotherDevice) {
  auto source = std::make_shared<FakeCertificates>(std::vector<std::string>{});
  source->served->caFingerprint = "01:23:AB";
  const Server s = NewServer(Config{.Port = 9336, .BindHost = "0.0.0.0", .Certificates = source});
  const auto at = [](const char* address) {
    return httpserver::Endpoints{.local = {net::ip::make_address(address), 9336},
                                 .peer = {net::ip::make_address("127.0.0.1"), 50000}};
  };
  const struct {
    const char* name;
    httpserver::Endpoints conn;
    bool tabletFirst;
  } cases[] = {
      {"loopback", at("127.0.0.1"), false},        {"another loopback address", at("127.0.0.2"), false},
      {"IPv6 loopback", at("::1"), false},         {"IPv4-mapped loopback", at("::ffff:127.0.0.1"), false},
      {"unknown (in memory)", {}, false},          {"LAN address", at("192.168.1.20"), true},
      {"public address", at("203.0.113.7"), true}, {"IPv4-mapped LAN address", at("::ffff:10.0.0.5"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openedFromAnotherDevice(c.conn), c.tabletFirst);
    // The Host header names the other kind of address: it plays no part.
    Request r = get(http::verb::get, "/setup");
    r.set(http::field::host, c.tabletFirst ? "127.0.0.1:9336" : "192.168.1.20:9336");
    const Response w = s.serve(std::move(r), c.conn);
    ASSERT_EQ(w.result(), http::status::ok);
    const Panels p = panels(w.body());
    for (const std::string* panel : {&p.en, &p.zh}) {
      const std::size_t pc = panel->find("<section class=\"pc-steps\">");
      const std::size_t tablet = panel->find("<section class=\"tablet-steps\">");
      ASSERT_NE(pc, std::string::npos);
      ASSERT_NE(tablet, std::string::npos);
      EXPECT_EQ(tablet < pc, c.tabletFirst);
      // Numbered in the order shown.
      const std::size_t first = std::min(pc, tablet);
      EXPECT_EQ(panel->find("<h2>", first), panel->find("<h2>1. ", first));
      EXPECT_LT(panel->find("<h2>2. ", first), std::max(pc, tablet) + 40);
      EXPECT_EQ(count(*panel, "<code class=\"ca-fingerprint\">01:23:AB</code>"), 1u);
      EXPECT_EQ(count(*panel, "<section"), 2u);
    }
  }
  // Both orders hold the same text, only moved.
  const std::string pcFirst = renderSetupPage({.localURL = "https://127.0.0.1:9336", .caFingerprint = "X"});
  const std::string tabletFirst =
      renderSetupPage({.localURL = "https://127.0.0.1:9336", .caFingerprint = "X", .tabletFirst = true});
  EXPECT_EQ(pcFirst.size(), tabletFirst.size());
  EXPECT_NE(pcFirst, tabletFirst);
}

TEST(SetupHandler, OnlyGET) {
  const Server s = NewServer(Config{});
  for (const http::verb v : {http::verb::head, http::verb::post, http::verb::put}) {
    const Response w = s.serve(get(v, "/setup"), {});
    EXPECT_EQ(w.result(), http::status::method_not_allowed);
    if (v != http::verb::head) {
      EXPECT_EQ(w.body(), "{\"code\":0,\"message\":\"method not allowed\"}\n");
    }
  }
}

}  // namespace
}  // namespace printagent
