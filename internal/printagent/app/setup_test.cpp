/*
 * Checks the setup page at two levels: first the text the free functions build from given values,
 * then the responses a Server gives to requests for /setup. Most page tests cut the rendered HTML
 * into its English and Chinese halves with panels() and make the same checks on both, so a change
 * to one language alone tends to fail. Order is checked by comparing find() positions, and
 * repetition by exact counts, so adding or removing a mention of a URL means updating the numbers
 * here. The handler tests pass requests to the server by a call and take certificate data from a
 * fake source or from files in a temporary directory.
 */
#include "printagent/app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "printagent/qr/qr.h"
#include "printagent/app/server.h"
#include "printagent/tls/names.h"
#include "printagent/tls/tls.h"
#include "tests/support/request.h"
#include "tests/support/temp_dir.h"

namespace printagent::app {
namespace {

// Counts matches that do not overlap, as the search resumes after the whole match: "aa" is found
// once in "aaa". part must not be empty, because its length is what moves the search forward.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// The two language panels of a rendered page.
struct Panels {
  // Slices of the page's HTML, not of its visible text. Each begins at the id attribute, inside
  // the panel's opening div tag, so that tag's "<div" is not part of its own slice.
  std::string en, zh;
};
// Relies on the page's order: English panel, Chinese panel, then the first <script>. The English
// slice therefore ends with the "<div " that opens the Chinese panel. The checks are EXPECT and
// not ASSERT because ASSERT returns without a value, which a function returning Panels cannot do;
// with a missing panel id, substr then throws and the test still fails.
Panels panels(const std::string& page) {
  const std::size_t en = page.find("id=\"panel-en\"");
  const std::size_t zh = page.find("id=\"panel-zh\"");
  const std::size_t script = page.find("<script>");
  EXPECT_NE(en, std::string::npos);
  EXPECT_NE(zh, std::string::npos);
  EXPECT_NE(script, std::string::npos);
  return {page.substr(en, zh - en), page.substr(zh, script - zh)};
}

// The expected list is spelled out byte for byte, so spacing, the middle dot (C2 B7 in UTF-8) and
// the link order are all fixed. An empty vector must give an empty string and not an empty <ul>,
// since lanListOr only falls back on blank text.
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
  // Escaping is not idempotent: text that already holds an entity has its & escaped again. A value
  // must therefore go through htmlEscape exactly once on its way to the page.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  const std::string odd = buildLANListHTML({R"(https://x"><script>'&)"});
  // One URL is written in three places: the visible text, the /setup link and the /health link.
  // All three must be escaped, as the quote would otherwise end the href attribute.
  EXPECT_EQ(count(odd, "https://x&#34;&gt;&lt;script&gt;&#39;&amp;"), 3u);
  EXPECT_EQ(odd.find("<script>"), std::string::npos);
}

TEST(SetupPage, LANListWithAQRCodeOfEachSetupURL) {
  const std::vector<std::string> urls = {"https://192.168.1.20:9110", "https://10.0.0.5:9443"};
  const std::string list = buildLANListHTML(urls, /*withQRCodes=*/true);
  // Carried from one URL to the next, so the second item is only looked for from the first one's
  // position onwards. That makes the loop check the order of the items as well as their content.
  std::size_t pos = 0;
  for (const std::string& url : urls) {
    // The item as without QR codes, the code after its links.
    const std::string item = "<li><code>" + url + "</code> \xC2\xB7 <a href=\"" + url +
                             "/setup\">/setup</a> \xC2\xB7 <a href=\"" + url +
                             "/health\">/health</a><svg class=\"qr\" data-url=\"" + url + "/setup\"";
    pos = list.find(item, pos);
    ASSERT_NE(pos, std::string::npos) << item;
    // The code must hold the /setup URL and not the bare address, so that scanning it opens the
    // page itself. The expected symbol is encoded here from the same text and drawn with the same
    // toSVG, and the two drawings are compared whole.
    auto symbol = qr::encode(url + "/setup");
    ASSERT_TRUE(symbol.ok());
    const std::size_t svgStart = list.find("<svg", pos);
    const std::size_t svgEnd = list.find("</svg></li>", svgStart);
    ASSERT_NE(svgEnd, std::string::npos);
    // svgEnd is where "</svg></li>" begins; the 6 adds the length of "</svg>", so the slice ends
    // with the closed drawing and leaves out "</li>".
    const std::string svg = list.substr(svgStart, svgEnd + 6 - svgStart);
    // At least 4 CSS pixels per module, the quiet zone included in the size.
    const int side = symbol->width + 2 * qr::kQuietZoneModules;
    EXPECT_GE(qr::kDefaultModulePixels, 4);
    EXPECT_EQ(svg, qr::toSVG(*symbol,
                             "class=\"qr\" data-url=\"" + url + "/setup\" aria-label=\"QR code: " + url + "/setup\""));
    // The quiet zone lies on both sides of the symbol, hence the factor 2 in side. A symbol 25
    // modules wide with a quiet zone of 4 would give 33 modules, or 132 pixels at 4 per module.
    EXPECT_NE(svg.find("width=\"" + std::to_string(side * qr::kDefaultModulePixels) + "\""), std::string::npos);
  }
  EXPECT_EQ(count(list, "<svg"), 2u);
  // With QR codes the URL also lands in the data-url and aria-label attributes, so those have to
  // be escaped too.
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
  // A list without items is still not blank: only empty or whitespace text brings the fallback.
  // This is why buildLANListHTML has to return nothing at all when there are no URLs.
  EXPECT_EQ(lanListOr("<ul></ul>", "fb"), "<ul></ul>");
  // Both name the installer files the PC steps name.
  for (const std::string_view fallback : {kLANFallbackEN, kLANFallbackZH}) {
    EXPECT_TRUE(fallback.starts_with("<p>")) << fallback;
    EXPECT_NE(fallback.find("<code>marvek-print-agent-*.pkg</code>"), std::string::npos) << fallback;
    EXPECT_NE(fallback.find("<code>marvek-print-agent-*-setup.exe</code>"), std::string::npos) << fallback;
  }
  EXPECT_TRUE(kLANFallbackEN.starts_with("<p>Agent listens on this PC only."));
  EXPECT_TRUE(kLANFallbackZH.starts_with("<p>\u5f53\u524d Agent \u4ec5\u76d1\u542c\u672c\u673a\u3002"));
}

TEST(SetupPage, WithoutLANAddressesEachPanelShowsItsFallback) {
  // Leaving lanURLs empty is what makes this the loopback page; version and caFingerprint stay
  // empty too, so the texts for missing values show.
  const std::string page = renderSetupPage({.localURL = "https://127.0.0.1:9110"});
  const Panels p = panels(page);
  EXPECT_EQ(count(p.en, kLANFallbackEN), 1u);
  EXPECT_EQ(count(p.zh, kLANFallbackZH), 1u);
  // Counted over the whole page as well as per panel, which proves that neither fallback has
  // slipped into the other language's panel.
  EXPECT_EQ(count(page, kLANFallbackEN), 1u);
  EXPECT_EQ(count(page, kLANFallbackZH), 1u);
  // The status line, the PC's URL to enter, and the one in the folded steps twice.
  EXPECT_EQ(count(p.en, "<code>https://127.0.0.1:9110</code>"), 4u);
  EXPECT_EQ(count(p.zh, "<code>https://127.0.0.1:9110</code>"), 4u);
  // The opening of a LAN list item. Its absence shows that the fallback replaces the list and is
  // not added to an empty one.
  EXPECT_EQ(page.find("<ul><li><code>"), std::string::npos);
  // No QR code and no caption promising one on loopback only.
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_EQ(page.find("class=\"qr-caption\""), std::string::npos);
  EXPECT_EQ(page.find("QR"), std::string::npos);
  EXPECT_EQ(page.find("\u4e8c\u7ef4\u7801"), std::string::npos);  // "QR code" in Chinese
  // No tablet can reach the agent yet: the tablet steps are folded away.
  for (const std::string* panel : {&p.en, &p.zh}) {
    const std::size_t folded = panel->find("<details class=\"tablet-later\">");
    EXPECT_LT(panel->find("<section class=\"tablet-steps\">"), folded);
    // The chain of comparisons also proves that the parts exist. A failed find gives npos, the
    // largest value, and nothing is greater than npos, so a missing <details> fails here even
    // though it passes the comparison before.
    EXPECT_LT(folded, panel->find("Android"));
    EXPECT_LT(panel->find("Android"), panel->find("</details>", folded));
  }
  // No template marker may survive rendering, including those that open or close optional parts of
  // the page.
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
  // Both panels embed the same HTML, so the list has to stay free of words in either language. The
  // QR variant is expected because this page is the PC's own, with tabletFirst left false.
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
                                            .caFingerprint = "{{VERSION}}<AB:CD>",
                                            .version = "{{#tablet}}&"});
  // The marker inside the value must come out literally. If the template were filled by one
  // replacement pass per marker, a later pass would expand text that an earlier one had inserted,
  // and this count would drop.
  EXPECT_EQ(count(page, "https://h/{{LAN_LIST_EN}}&amp;&#39;&lt;&gt;&#34;"), 8u);
  // Eight times in each panel: the status line, the list's text, two links
  // and the QR code's URL and name, and twice the agent URL for tablets.
  EXPECT_EQ(count(page, "https://{{LOCAL_URL}}"), 16u);
  // The <wbr> after the colon is real markup while the value's own < and > are entities, so the
  // break has to be added outside the escaping; adding it before would show "&lt;wbr&gt;" on the
  // page.
  EXPECT_EQ(count(page, "<code class=\"ca-fingerprint\">{{VERSION}}&lt;AB:<wbr>CD&gt;</code>"), 2u);
  EXPECT_EQ(count(page, "{{#tablet}}&amp;"), 2u);
  // The sum of the four counts above, 28 in all. Any further "{{" would be a template marker left
  // unfilled, and any fewer would mean that a value had been expanded.
  EXPECT_EQ(count(page, "{{"), 8u + 16u + 2u + 2u);
}

TEST(SetupPage, StructureLabelsAndNoExternalResources) {
  // Rendered without LAN URLs on purpose: the items of a LAN list hold absolute https links, which
  // the search for external resources further down would report, and their QR codes would add to
  // the page size measured at the end.
  const std::string page = renderSetupPage({.localURL = "https://127.0.0.1:9110", .caFingerprint = "AB:CD"});
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Marvek Print Agent Setup</title>",
           "<style>",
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
           "<summary>Setting up this PC again</summary>",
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
  // Texts are listed by the section they must stand in. Allow and Block are needed in both the
  // PC's and the tablet's steps, so a search of the whole panel would not notice if one of the two
  // lost them.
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
    // Runs to the first </section> after the start, so it holds the whole section only as long as
    // sections are not nested.
    const std::string pc = panel.substr(pcStart, panel.find("</section>", pcStart) - pcStart);
    const std::string tablet = panel.substr(tabletStart, panel.find("</section>", tabletStart) - tabletStart);
    for (const std::string& text : language.pc) EXPECT_NE(pc.find(text), std::string::npos) << text;
    for (const std::string& text : language.tablet) EXPECT_NE(tablet.find(text), std::string::npos) << text;
    for (const std::string& text : language.anywhere) EXPECT_NE(panel.find(text), std::string::npos) << text;
    EXPECT_EQ(count(panel, "href=\"/ca.pem\""), 1u);
    EXPECT_EQ(count(panel, "href=\"/health\""), 1u);
    EXPECT_EQ(count(panel, "href=\"/ca.crt\""), 3u);  // beside the button, in the iPad and the Android steps
    EXPECT_EQ(count(panel, "<code class=\"ca-fingerprint\">AB:<wbr>CD</code>"), 1u);
  }
  // Self-contained: no external scripts, styles, fonts or images.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)\s*=\s*["']?\s*(https?:)?//)", std::regex::icase)));
  for (const char* banned : {"<link", "@import", "url(", "<img", "<iframe", "src="}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  // Roughly 25 KB of UTF-8 before the LAN list, the printers section's
  // script included.
  EXPECT_GT(page.size(), 20000u);
  EXPECT_LT(page.size(), 30000u);
}

// The pages a shop sees: this PC bound to loopback, this PC bound to the
// LAN, and a tablet. The agent serves on 9443 here, so a fixed 9110 shows.
struct Shown {
  // Goes into SCOPED_TRACE, so that a failure inside a loop over the pages says which page it was.
  const char* name;
  std::string page;
};
// The order is part of the contract: the tests below take the PC's LAN page as [1] and the
// tablet's page as [2]. A new kind of page belongs at the end.
std::vector<Shown> everyKindOfPage() {
  const std::vector<std::string> lan = {"https://192.168.1.20:9443", "https://10.0.0.5:9443"};
  const SetupPageContent base{.localURL = "https://127.0.0.1:9443", .caFingerprint = "0D:80:CD", .version = "1.2.3"};
  SetupPageContent pcLAN = base, tablet = base;
  pcLAN.lanURLs = tablet.lanURLs = lan;
  tablet.tabletFirst = true;
  // Deliberately the second LAN URL, so a page that simply showed the first one to the tablet
  // would be noticed.
  tablet.tabletURL = "https://10.0.0.5:9443";
  return {{"PC, loopback only", renderSetupPage(base)},
          {"PC, LAN", renderSetupPage(pcLAN)},
          {"tablet", renderSetupPage(tablet)}};
}

// Lets a caption be compared as the reader sees it, whatever markup lies between its words. A tag
// is taken to end at the first >, so attribute values must not contain one.
std::string withoutTags(const std::string& html) { return std::regex_replace(html, std::regex("<[^>]*>"), ""); }

// The tag names of a panel in order: the two languages must say the same
// things, so their markup matches tag for tag.
std::vector<std::string> tagSequence(const std::string& panel) {
  // Keeps the slash of closing tags and drops attributes: <p class="x">a<br></p> gives p, br, /p.
  // Classes and links may therefore differ between the languages without failing the comparison;
  // the nesting and order of the elements may not.
  std::vector<std::string> tags;
  static const std::regex tag("<(/?[a-z0-9]+)");
  for (auto it = std::sregex_iterator(panel.begin(), panel.end(), tag); it != std::sregex_iterator(); ++it) {
    tags.push_back((*it)[1]);
  }
  return tags;
}

TEST(SetupPage, RealValuesOnlyAndTheSameInBothLanguages) {
  for (const Shown& shown : everyKindOfPage()) {
    SCOPED_TRACE(shown.name);
    // No placeholder, no port but the agent's, no advice to reinstall.
    for (const char* stale : {"LAN-IP", "&lt;LAN", "\u5c40\u57df\u7f51IP", "9110", "einstall", "\u91cd\u65b0\u5b89\u88c5",
                              "Setup.exe", "{{", "}}"}) {
      EXPECT_EQ(shown.page.find(stale), std::string::npos) << stale;
    }
    const Panels p = panels(shown.page);
    std::vector<std::string> en = tagSequence(p.en);
    const std::vector<std::string> zh = tagSequence(p.zh);
    if (!en.empty() && en.back() == "div") en.pop_back();  // the Chinese panel's own tag ends the slice
    // With both end iterators given, mismatch also stops where the shorter sequence ends. The
    // panels agree only if both iterators have reached their ends, so one extra tag in either
    // language is caught.
    const auto [enAt, zhAt] = std::mismatch(en.begin(), en.end(), zh.begin(), zh.end());
    // Gives the failure message some context: up to six tags before the first difference and three
    // from it on. The std::min keeps the start inside the vector; a difference at index 2 starts
    // the output at index 0.
    const auto around = [](const std::vector<std::string>& tags, std::vector<std::string>::const_iterator at) {
      std::string out;
      for (auto it = at - std::min<std::ptrdiff_t>(at - tags.begin(), 6); it != tags.end() && it != at + 3; ++it) {
        out += "<" + *it + ">";
      }
      return out;
    };
    EXPECT_TRUE(enAt == en.end() && zhAt == zh.end())
        << "the panels' markup differs at tag " << (enAt - en.begin()) << ": en " << around(en, enAt) << ", zh "
        << around(zh, zhAt);
    for (const std::string* panel : {&p.en, &p.zh}) {
      EXPECT_NE(panel->find("Cmd+Q"), std::string::npos);
      EXPECT_NE(panel->find("DHCP"), std::string::npos);  // a fixed address for a changed one
      EXPECT_NE(panel->find("marvek-print-agent-*-setup.exe"), std::string::npos);
    }
  }
}

TEST(SetupPage, OpensWithTheAgentsStatus) {
  for (const Shown& shown : everyKindOfPage()) {
    SCOPED_TRACE(shown.name);
    // Read from the page itself, so one loop serves all three kinds. It is true for the tablet's
    // page too, whose status line names the LAN URLs just as the PC's does.
    const bool lan = shown.page.find("https://192.168.1.20:9443") != std::string::npos;
    const Panels p = panels(shown.page);
    const struct {
      const std::string* panel;
      const char* running;
      const char* thisPCOnly;
    } languages[] = {{&p.en, "<b>Agent running</b>", " (this PC only)"},
                     {&p.zh, "<b>Agent \u6b63\u5728\u8fd0\u884c</b>", "\uff08\u4ec5\u672c\u673a\uff09"}};
    for (const auto& language : languages) {
      const std::string& panel = *language.panel;
      // Straight after the heading.
      const std::size_t status = panel.find("</h1>\n<div class=\"status\">");
      ASSERT_NE(status, std::string::npos);
      const std::string line = panel.substr(status, panel.find("</div>", status) - status);
      EXPECT_NE(line.find(language.running), std::string::npos);
      EXPECT_NE(line.find(" 1.2.3 "), std::string::npos);
      EXPECT_NE(line.find("<code>https://127.0.0.1:9443</code>"), std::string::npos);
      // Compared with lan instead of just expected, so the loopback page is also checked for not
      // showing the addresses. They are joined with a comma and a space in the order of lanURLs.
      EXPECT_EQ(line.find("<code>https://192.168.1.20:9443</code>, <code>https://10.0.0.5:9443</code>") !=
                    std::string::npos,
                lan);
      // The reverse of the check above: the note appears exactly when no LAN URL is shown.
      EXPECT_EQ(line.find(language.thisPCOnly) != std::string::npos, !lan);
      // A break opportunity after each colon and nowhere else.
      EXPECT_NE(line.find("<code class=\"ca-fingerprint\">0D:<wbr>80:<wbr>CD</code>"), std::string::npos);
    }
  }
}

TEST(SetupPage, PCPageLeadsWithTheQRCodesAndFoldsTheInstallation) {
  const std::string page = everyKindOfPage()[1].page;
  const Panels p = panels(page);
  const struct {
    const std::string* panel;
    std::string caption;
    std::string folded;
  } languages[] = {
      {&p.en,
       "Scan with the tablet's camera; the tablet warns once that the connection is not private: tap Advanced, then "
       "Proceed, then install the certificate below.",
       "<summary>Setting up this PC again</summary>"},
      {&p.zh,
       "\u7528\u5e73\u677f\u76f8\u673a\u626b\u63cf\u4e8c\u7ef4\u7801\uff1b\u5e73\u677f\u4f1a\u63d0\u793a\u4e00\u6b21",
       "<summary>\u518d\u6b21\u8bbe\u7f6e\u672c\u7535\u8111</summary>"},
  };
  for (const auto& language : languages) {
    const std::string& panel = *language.panel;
    const std::size_t status = panel.find("<div class=\"status\">");
    const std::size_t caption = panel.find("<p class=\"qr-caption\">");
    const std::size_t qr = panel.find("<svg class=\"qr\"");
    const std::size_t pc = panel.find("<section class=\"pc-steps\">");
    const std::size_t folded = panel.find("<details class=\"pc-install\">" + language.folded);
    // Both the search text and the check that uses it are for the English panel only, since the
    // Chinese step words the double-click differently.
    const std::size_t install = panel.find("double-click <code>marvek-print-agent-*-setup.exe</code>");
    const std::size_t purple = panel.find("<div class=\"download\"><a href=\"/ca.pem\">");
    // Status, the caption with the QR codes, the PC, its installation
    // folded, and only then the ca.pem button.
    EXPECT_LT(status, caption);
    EXPECT_LT(caption, qr);
    EXPECT_LT(qr, pc);
    EXPECT_LT(pc, folded);
    EXPECT_LT(folded, purple);
    // Closes the chain of positions above. Each earlier part is proved present by being less than
    // the next one, but the last has no successor, and npos would satisfy every "less than" before
    // it.
    EXPECT_NE(purple, std::string::npos);
    if (language.panel == &p.en) {
      EXPECT_GT(install, folded);
    }
    EXPECT_LT(panel.find("</details>", folded), purple);
    // Limited to the caption's own paragraph and stripped of tags. The Chinese text is compared by
    // its beginning only, so the rest of that sentence is not fixed here.
    const std::string text = withoutTags(panel.substr(caption, panel.find("</p>", caption) - caption));
    EXPECT_NE(text.find(language.caption), std::string::npos) << text;
    EXPECT_EQ(count(panel, "<svg class=\"qr\""), 2u);
    EXPECT_EQ(panel.find("tablet-download"), std::string::npos);
    EXPECT_EQ(panel.find("tablet-later"), std::string::npos);
    // The URL a tablet enters is a real one: in the status line, the list
    // and the two steps.
    EXPECT_EQ(count(panel, "<code>https://192.168.1.20:9443</code>"), 4u);
  }
}

TEST(SetupPage, TabletPageLeadsWithTheCertificateDownload) {
  const std::string page = everyKindOfPage()[2].page;
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_EQ(page.find("class=\"qr-caption\""), std::string::npos);
  const Panels p = panels(page);
  const struct {
    const std::string* panel;
    std::string button;
    std::string openHere;  // how the PC's page tells to open the page on the tablet
  } languages[] = {
      {&p.en, "Download the certificate for this tablet", "Or type one of these addresses"},
      {&p.zh, "\u4e3a\u672c\u5e73\u677f\u4e0b\u8f7d\u8bc1\u4e66", "\u4e5f\u53ef\u4ee5\u5728\u5e73\u677f\u7684"},
  };
  for (const auto& language : languages) {
    const std::string& panel = *language.panel;
    const std::size_t statusEnd = panel.find("</div>", panel.find("<div class=\"status\">"));
    // Equal positions mean that the first div after the status line is the download button itself,
    // with no other block in between. The link goes to /ca.crt, not to the /ca.pem of the PC's
    // button.
    EXPECT_EQ(panel.find("<div class=\"download tablet-download\"><a href=\"/ca.crt\">" + language.button + "</a></div>"),
              panel.find("<div", statusEnd));
    // Whoever reads this page already has it open on the tablet, so the ways of getting there are
    // left out along with the QR codes.
    EXPECT_EQ(panel.find(language.openHere), std::string::npos);
    EXPECT_LT(panel.find("<section class=\"tablet-steps\">"), panel.find("<section class=\"pc-steps\">"));
    EXPECT_EQ(count(panel, "<code>https://10.0.0.5:9443</code>"), 3u);  // status line and the two steps
    // The button and the certificate files; the steps point at the button.
    EXPECT_EQ(count(panel, "href=\"/ca.crt\""), 2u);
    EXPECT_EQ(panel.find("tablet-later"), std::string::npos);
  }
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

  // Handed out by current() as the same object every time, but not const here, so a test can
  // change the addresses or the fingerprint after the server was built and see the next request
  // follow. As a default member initializer it is set before the constructor's body writes to it.
  std::shared_ptr<tls::ServedCertificate> served = std::make_shared<tls::ServedCertificate>();
  // Raised by each checkSoon(), which lets a test tell that showing the page asks for a check of
  // the certificate, and how often.
  int checks = 0;
};

TEST(SetupHandler, LoopbackBindShowsFallbacksAndLocalURL) {
  const Server s = NewServer(Config{.Port = 9333, .BindHost = "127.0.0.1"});
  const Response w = testsupport::serve(s, get(http::verb::get, "/setup"));
  EXPECT_EQ(w.result(), http::status::ok);
  EXPECT_EQ(w[http::field::content_type], "text/html; charset=utf-8");
  const Panels p = panels(w.body());
  EXPECT_NE(p.en.find(kLANFallbackEN), std::string::npos);
  EXPECT_NE(p.zh.find(kLANFallbackZH), std::string::npos);
  // Four in each of the two panels, as in the rendering test for loopback, but with the port taken
  // from the Config.
  EXPECT_EQ(count(w.body(), "<code>https://127.0.0.1:9333</code>"), 8u);
}

TEST(SetupHandler, AllInterfacesListTheCoveredLANURLs) {
  const std::vector<std::string> addresses = tls::LocalIPv4SANs();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no LAN IPv4 address";
  auto source = std::make_shared<FakeCertificates>(addresses);
  const Server s = NewServer(Config{.Port = 9334, .BindHost = " 0.0.0.0 ", .Certificates = source});
  // The expectation depends on the machine running the test, so it is computed from that machine's
  // own addresses. It can be empty even when addresses is not, for example with nothing but a
  // link-local address.
  const std::vector<std::string> lan = offeredLANURLs(tls::BridgeListenURLs(true, "0.0.0.0", 9334).lan, addresses);
  const Response w = testsupport::serve(s, get(http::verb::get, "/setup?x=1"));
  ASSERT_EQ(w.result(), http::status::ok);
  EXPECT_EQ(source->checks, 1);
  // One code per URL in each of the two panels. This also holds for an empty list, where no code
  // may appear.
  EXPECT_EQ(count(w.body(), "<svg class=\"qr\""), 2 * lan.size());
  const Panels p = panels(w.body());
  // For no URLs buildLANListHTML returns an empty string, which find() locates in any text, so the
  // checks inside would prove nothing.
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
  // The same server and the same source as before, with only the source's addresses emptied. The
  // list must vanish at once, so the page may not keep what an earlier request saw.
  const Response before = testsupport::serve(s, get(http::verb::get, "/setup"));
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
  // This request comes before the files exist, and the server is not rebuilt once they do. The
  // second request can then only show the list if the files are looked at again after the server
  // was created.
  EXPECT_EQ(testsupport::serve(s, get(http::verb::get, "/setup")).body().find(lan.front()), std::string::npos);
  ASSERT_TRUE(tls::EnsureLocalhostCert(dir.path(), addresses, false).ok());
  const Response w = testsupport::serve(s, get(http::verb::get, "/setup"));
  EXPECT_NE(panels(w.body()).en.find(buildLANListHTML(lan, true)), std::string::npos);
  auto served = tls::describeServedCertificate(dir.file("cert.pem"), dir.file("ca.pem"));
  ASSERT_TRUE(served.ok());
  // Repeats what the page does to a fingerprint, a break opportunity after each colon, so that the
  // value read from the files can be compared with the markup.
  const std::string shown = std::regex_replace(served->caFingerprint, std::regex(":"), ":<wbr>");
  EXPECT_EQ(count(w.body(), "<code class=\"ca-fingerprint\">" + shown + "</code>"), 2u);
}

// Which page a request gets follows the connection's local address, never the Host header.
TEST(SetupHandler, TabletPageWhenOpenedFromAnotherDevice) {
  // No covered addresses, so the page has no LAN URL to offer. Any LAN address a tablet sees in
  // its steps must then come from the connection.
  auto source = std::make_shared<FakeCertificates>(std::vector<std::string>{});
  source->served->caFingerprint = "01:23:AB";
  const Server s = NewServer(Config{.Port = 9336, .BindHost = "0.0.0.0", .Certificates = source});
  // The peer is loopback in every case that uses this, so only the local address can tell the
  // cases apart.
  const auto at = [](const char* address) {
    return httpserver::Endpoints{.local = {net::ip::make_address(address), 9336},
                                 .peer = {net::ip::make_address("127.0.0.1"), 50000}};
  };
  const struct {
    const char* name;
    httpserver::Endpoints conn;
    bool tabletFirst;
  } cases[] = {
      {"loopback", at("127.0.0.1"), false},        {"127.0.0.2, a LAN stand-in", at("127.0.0.2"), true},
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
    const Response w = s.serve(r, c.conn);
    ASSERT_EQ(w.result(), http::status::ok);
    const Panels p = panels(w.body());
    for (const std::string* panel : {&p.en, &p.zh}) {
      EXPECT_EQ(panel->find("tablet-download") != std::string::npos, c.tabletFirst);
      EXPECT_EQ(count(*panel, "<code class=\"ca-fingerprint\">01:<wbr>23:<wbr>AB</code>"), 1u);
      EXPECT_EQ(count(*panel, "<section"), 4u);  // the printers and jobs last
      // A tablet is told the address it reached the agent at.
      if (c.tabletFirst) {
        // Two, for the two steps that name the URL to enter. The status line adds no third mention
        // here, because the certificate covers no address.
        EXPECT_EQ(count(*panel, "<code>" + addressURL(c.conn.local) + "</code>"), 2u);
      }
    }
  }
  // An IPv4-mapped address is written in its plain IPv4 form, the form a user can type. A real
  // IPv6 address needs the brackets, as its own colons would otherwise run into the one before the
  // port.
  EXPECT_EQ(addressURL({net::ip::make_address("::ffff:10.0.0.5"), 9336}), "https://10.0.0.5:9336");
  EXPECT_EQ(addressURL({net::ip::make_address("fd00::5"), 9336}), "https://[fd00::5]:9336");
}

}  // namespace
}  // namespace printagent::app
