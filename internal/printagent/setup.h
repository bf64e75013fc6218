// The bilingual setup page served at /setup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace printagent {

// setup_page.html, embedded at build time. Its markers {{LOCAL_URL}},
// {{LAN_LIST_EN}} and {{LAN_LIST_ZH}} are filled by renderSetupPage.
extern const std::string_view kSetupPageTemplate;

// Shown instead of the LAN list when the agent listens on this PC only.
extern const std::string_view kLANFallbackEN;
extern const std::string_view kLANFallbackZH;

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);

// "<ul><li>...</li>...</ul>" with each URL and its /setup and /health links;
// empty for no URLs.
std::string buildLANListHTML(const std::vector<std::string>& urls);

// html, or fallback when html is blank.
std::string lanListOr(std::string_view html, std::string_view fallback);

// The LAN URLs ("https://<address>:<port>") worth offering a tablet: those
// whose address the served certificate covers, private (RFC 1918) addresses
// first and then the rest, each group in the order given; link-local
// (169.254/16) addresses never, as no tablet reaches them reliably.
std::vector<std::string> offeredLANURLs(const std::vector<std::string>& lanURLs,
                                        const std::vector<std::string>& coveredAddresses);

// The page for the given local URL and LAN URLs (not yet escaped).
std::string renderSetupPage(std::string_view localURL, const std::vector<std::string>& lanURLs);

}  // namespace printagent
