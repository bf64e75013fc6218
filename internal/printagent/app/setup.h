// The bilingual setup page served at /setup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/httpserver/handler.h"

namespace printagent::app {

// setup_page.html, embedded at build time. Its {{...}} markers are filled by
// renderSetupPage.
extern const std::string_view kSetupPageTemplate;

// Shown instead of the LAN list when the agent listens on this PC only.
extern const std::string_view kLANFallbackEN;
extern const std::string_view kLANFallbackZH;

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);

// "<ul><li>...</li>...</ul>" with each URL and its /setup and /health links;
// empty for no URLs. withQRCodes adds to each item a QR code of its /setup
// URL, for a tablet's camera.
std::string buildLANListHTML(const std::vector<std::string>& urls, bool withQRCodes = false);

// html, or fallback when html is blank.
std::string lanListOr(std::string_view html, std::string_view fallback);

// The LAN URLs ("https://<address>:<port>") worth offering a tablet: those
// whose address the served certificate covers, private (RFC 1918) addresses
// first and then the rest, each group in the order given; link-local
// (169.254/16) addresses never, as no tablet reaches them reliably.
std::vector<std::string> offeredLANURLs(const std::vector<std::string>& lanURLs,
                                        const std::vector<std::string>& coveredAddresses);

// True when the request came to an address other than this PC's own
// (base::isThisPC), that is from another device (a tablet); an unknown
// address counts as this PC. 127.0.0.2 counts as another device, as it does
// for the connection limits: it stands in for a LAN device, and another
// user's address is not this PC's page.
bool openedFromAnotherDevice(const httpserver::Endpoints& conn);

// "https://<address>:<port>" of the endpoint a request came to.
std::string addressURL(const net::ip::tcp::endpoint& local);

// What the page shows besides its fixed text. URLs are not yet escaped.
struct SetupPageContent {
  std::string localURL;
  std::vector<std::string> lanURLs;  // in the status line; on the PC's page each with a QR code
  std::string caFingerprint;         // empty when no certificate is known
  std::string version;
  // Opened on a tablet: the certificate download first, no QR codes, and
  // tabletURL (where it reached the agent) as the URL to enter.
  bool tabletFirst = false;
  std::string tabletURL;
};

std::string renderSetupPage(const SetupPageContent& content);

}  // namespace printagent::app
