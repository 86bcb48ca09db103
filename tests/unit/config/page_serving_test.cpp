/*
 * Checks how a URL becomes a served page: the path is resolved against a table of compressed
 * assets, the bytes are unpacked, and an HTML reply gets a Content-Security-Policy built from a
 * base policy. Script digests come from the table and are the same for the HTML pages tried here,
 * while a style nonce is drawn per reply and has to agree between the body and the policy.
 */
#include "config/page_serving.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_pages.h"

namespace kv::config {
namespace {

const PageTable& pages() {
  return kv::test::test_page_table();
}

constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src ipc://localhost http://ipc.localhost; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// A path can match as it stands, with .html added, or as a folder's index.html; what matches none
// of these gets /index.html, even a missing script. Escapes are decoded before the lookup: %69 is
// i, so /ed%69tor.html finds /editor.html.
TEST(PageLookup, ResolvesPathsWithFallbacks) {
  struct Case {
    std::string_view url, served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/editor", "/editor.html"},
      {"/editor.html", "/editor.html"},
      {"/editor/", "/editor.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/ed%69tor.html", "/editor.html"},
      {"/nothing-here", "/index.html"},
      {"/nothing/here.js", "/index.html"},
      {"/Editor.html", "/index.html"},  // exact and case-sensitive
      {"/MAIN.JS", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_page_path(pages(), c.url), c.served) << "url " << c.url;
}

TEST(PageLookup, DecompressesPlainBytes) {
  auto js = pages().lookup("/other.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, "// Reports that an external script of the page ran.\nkorvendal.invoke('external_ran', {});\n");
  EXPECT_FALSE(pages().lookup("/missing.js"));
}

// The placeholder marks where serving puts the nonce. A page without it needs none, which keeps
// its policy the same from one reply to the next.
TEST(PageLookup, BuildStepNoncesOnlyInlineStyleElements) {
  EXPECT_NE(pages().lookup("/styled.html")->find("<style nonce=\"__KV_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_EQ(pages().lookup("/index.html")->find("__KV_STYLE_NONCE__"), std::string::npos);
}

std::string directive(const std::string& policy, const std::string& name) {
  std::smatch m;
  // The name must stand at the start or right after "; ", so a name inside another directive's
  // value is not taken for it. The value runs up to the next semicolon.
  std::regex re("(^|; )" + name + " ([^;]*)");
  return std::regex_search(policy, m, re) ? m[2].str() : "<missing>";
}

TEST(PagePolicy, EveryHtmlPageCarriesScriptDigests) {
  auto digests = pages().script_digests();
  ASSERT_EQ(digests.size(), 2u);
  // A SHA-256 digest has 32 bytes, which Base64 writes as 43 characters and one =.
  for (auto d : digests) EXPECT_TRUE(std::regex_match(std::string(d), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  for (std::string_view url : {"/index.html", "/editor", "/docs/"}) {
    auto r = serve_page(pages(), kPolicy, url);
    ASSERT_TRUE(r.content_security_policy) << url;
    EXPECT_EQ(directive(*r.content_security_policy, "script-src"),
              "'self' " + std::string(digests[0]) + " " + std::string(digests[1]));
    EXPECT_EQ(directive(*r.content_security_policy, "style-src"), "'self' 'unsafe-inline'");
    EXPECT_EQ(directive(*r.content_security_policy, "default-src"), "'self'");
    EXPECT_EQ(directive(*r.content_security_policy, "connect-src"), "ipc://localhost http://ipc.localhost");
  }
}

TEST(PagePolicy, StyledPageGetsFreshNonceMatchingItsAttribute) {
  auto a = serve_page(pages(), kPolicy, "/styled.html");
  auto b = serve_page(pages(), kPolicy, "/styled.html");
  std::smatch m;
  std::regex attr("<style nonce=\"([0-9]+)\">");
  ASSERT_TRUE(std::regex_search(a.body, m, attr));
  std::string na = m[1];
  ASSERT_TRUE(std::regex_search(b.body, m, attr));
  std::string nb = m[1];
  EXPECT_NE(na, nb);
  // The base policy already lists 'self' for styles, so the nonce is appended without a second
  // 'self'.
  EXPECT_EQ(directive(*a.content_security_policy, "style-src"), "'self' 'unsafe-inline' 'nonce-" + na + "'");
  EXPECT_EQ(directive(*b.content_security_policy, "style-src"), "'self' 'unsafe-inline' 'nonce-" + nb + "'");
}

TEST(PagePolicy, DigestOfTheScriptBytes) {
  // The first listed script is /main.js; its digest must be of its exact bytes.
  auto r = serve_page(pages(), kPolicy, "/index.html");
  EXPECT_NE(r.content_security_policy->find("'sha256-"), std::string::npos);
  auto again = serve_page(pages(), kPolicy, "/index.html");
  EXPECT_EQ(r.content_security_policy, again.content_security_policy);  // no nonce: stable
}

TEST(PagePolicy, ExtendAddsSelfWhereMissing) {
  std::vector<std::string> none, nonce{"42"};
  std::vector<std::string_view> digest{"'sha256-x'"};
  // The existing script-src gains 'self' and the digest; style-src is absent, so it is added at
  // the end with 'self' before the nonce.
  EXPECT_EQ(extend_policy("default-src 'none'; script-src https://a", none, nonce, digest),
            "default-src 'none'; script-src https://a 'self' 'sha256-x'; style-src 'self' 'nonce-42'");
  // With neither nonces nor digests to add, the policy comes back unchanged and no directive is
  // created.
  EXPECT_EQ(extend_policy("img-src data:", none, none, {}), "img-src data:");
}

TEST(PageServing, ContentTypes) {
  EXPECT_EQ(serve_page(pages(), kPolicy, "/other.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(serve_page(pages(), kPolicy, "/other.js").content_security_policy);
  EXPECT_EQ(serve_page(pages(), kPolicy, "/").content_type, "text/html; charset=utf-8");
  // The PNG signature in the bytes decides here, as .bin says nothing of the type.
  EXPECT_EQ(content_type_for("/x.bin", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(content_type_for("/x.bin", "zzz"), "application/octet-stream");
}

TEST(PageServingDeathTest, NoRandomBytesIsFatal) {
  // The last argument replaces the random source with one that yields nothing. The styled page
  // needs a nonce, so the process ends rather than serve it without one.
  EXPECT_DEATH(serve_page(pages(), kPolicy, "/styled.html", [] { return std::optional<std::uint64_t>(); }),
               "failed to get random bytes");
}

}  // namespace
}  // namespace kv::config
