#include "config/app_context.hpp"
#include "casement/context.hpp"
#include "casement/embedded.hpp"
#include "casement/isolation.hpp"
#include "config/build_settings.hpp"
#include "config/content_security_policy.hpp"
#include "config/window_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using casement::AppContext;
using quillmoor::config::build_app_context;
using quillmoor::config::PRODUCTION_UPDATE_HOST;
using quillmoor::config::PRODUCTION_WEB_HOST;

const std::string kHost(PRODUCTION_WEB_HOST);
const std::string kUpdateHost(PRODUCTION_UPDATE_HOST);

class AppContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new AppContext(build_app_context({})); }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  static const AppContext& ctx() { return *context_; }

 private:
  static AppContext* context_;
};
AppContext* AppContextTest::context_ = nullptr;

TEST_F(AppContextTest, Identity) {
  EXPECT_EQ(ctx().product_name, "QuillMoor");
  EXPECT_EQ(ctx().version, "1.0.0");
  EXPECT_EQ(ctx().identifier, "com.quillmoor.app");
  EXPECT_TRUE(ctx().with_global_script_interface);
  EXPECT_FALSE(ctx().dev_csp.has_value());
  EXPECT_TRUE(ctx().frontend_assets.assets.empty());
#ifdef QUILLMOOR_DEV_BUILD
  EXPECT_TRUE(ctx().dev_build);
#else
  EXPECT_FALSE(ctx().dev_build);
#endif
}

TEST_F(AppContextTest, ContentSecurityPolicyIsExact) {
  const std::string& csp = ctx().csp;
  EXPECT_TRUE(csp.starts_with("default-src 'self' ")) << csp;
  EXPECT_TRUE(csp.ends_with("; worker-src 'self' blob:;")) << csp;

  const std::string expected =
      "default-src 'self' casement: http://ipc.localhost https://ipc.localhost; "
      "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' http://localhost:8080 ws://localhost:8080 wss://localhost:8080 "
      "https://" +
      kHost + " wss://" + kHost +
      " http://ipc.localhost https://ipc.localhost casement:; "
      "img-src 'self' data: blob: http://localhost:8080 https://" +
      kHost +
      "; "
      "media-src 'self' blob:; "
      "font-src 'self' data:; "
      "worker-src 'self' blob:;";
  EXPECT_EQ(csp, expected);

  // Eight directives, no doubled blanks, no blank before a separator.
  std::size_t separators = 0;
  for (std::size_t at = csp.find("; "); at != std::string::npos; at = csp.find("; ", at + 2)) {
    ++separators;
  }
  EXPECT_EQ(separators, 7u);
  EXPECT_EQ(csp.find("  "), std::string::npos);
  EXPECT_EQ(csp.find(" ;"), std::string::npos);
}

TEST(ContentSecurityPolicy, HostIsWrittenWhereverItBelongs) {
  std::string csp = quillmoor::config::content_security_policy("chat.test.invalid");
  EXPECT_NE(csp.find("connect-src 'self' http://localhost:8080 ws://localhost:8080 "
                     "wss://localhost:8080 https://chat.test.invalid wss://chat.test.invalid "),
            std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: blob: http://localhost:8080 https://chat.test.invalid;"),
            std::string::npos);
}

TEST_F(AppContextTest, Addresses) {
  EXPECT_EQ(ctx().dev_url.text, "http://localhost:3000/");
  EXPECT_EQ(ctx().dev_url.path, "/");
  EXPECT_EQ(ctx().dev_url.origin(), "http://localhost:3000");
  EXPECT_EQ(ctx().frontend_url.text, "https://" + kHost + "/");
  EXPECT_EQ(ctx().frontend_url.scheme, "https");
  EXPECT_EQ(ctx().frontend_url.host, kHost);
  EXPECT_EQ(ctx().frontend_url.port, 443);
  EXPECT_EQ(ctx().frontend_url.path, "/");
  EXPECT_EQ(casement::resolve_url(ctx().frontend_url, ctx().windows.at(0).url),
            "https://" + kHost + "/index.html");
}

TEST_F(AppContextTest, PluginSettings) {
  ASSERT_EQ(ctx().plugin_settings.size(), 2u);

  const casement::Json& deep_link = ctx().plugin_settings.at("deep-link");
  EXPECT_EQ(deep_link, casement::Json::parse(R"({"desktop":{"schemes":["quillmoor"]}})"));

  const casement::Json& updater = ctx().plugin_settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.contains("endpoints"));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  ASSERT_TRUE(updater.contains("pubkey"));
  ASSERT_TRUE(updater["pubkey"].is_string());
  if (quillmoor::config::TEST_UPDATE_ENDPOINT.empty()) {
    // What every shipped build carries (the release builds' tests check this branch).
    EXPECT_EQ(updater["endpoints"][0],
              "https://" + kUpdateHost + "/updates/{{target}}/{{current_version}}");
    EXPECT_EQ(updater["pubkey"], "");
  } else {
    // A development test build with its local update server and test key.
    EXPECT_EQ(updater["endpoints"][0], std::string(quillmoor::config::TEST_UPDATE_ENDPOINT));
    EXPECT_EQ(updater["pubkey"], std::string(quillmoor::config::TEST_UPDATE_PUBKEY));
    EXPECT_TRUE(ctx().dev_build);
  }
}

TEST_F(AppContextTest, OneMainWindow) {
  ASSERT_EQ(ctx().windows.size(), 1u);
  const casement::WindowSettings& w = ctx().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QuillMoor");
  EXPECT_EQ(w.width, 1280.0);
  EXPECT_EQ(w.height, 800.0);
  EXPECT_EQ(w.min_width, 800.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable &&
              w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized);
}

TEST_F(AppContextTest, PackageInfo) {
  const casement::PackageInfo& p = ctx().package_info;
  EXPECT_EQ(p.name, "QuillMoor");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(std::to_string(p.version.major) + "." + std::to_string(p.version.minor) + "." +
                std::to_string(p.version.patch),
            ctx().version);
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.package_name, "quillmoor-desktop");
  EXPECT_EQ(p.description, "QuillMoor Desktop \xE2\x80\x94 Encrypted chat");
  EXPECT_NE(p.description.find("\xE2\x80\x94"), std::string_view::npos);
}

std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

TEST_F(AppContextTest, BundleIconsAreListedInOrderAndAreRealImages) {
  const std::vector<std::string> expected = {"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"};
  EXPECT_EQ(ctx().bundle_icons, expected);

  struct Png {
    std::string path;
    std::uint32_t size;
  };
  for (const Png& png : {Png{"icons/32x32.png", 32}, Png{"icons/128x128.png", 128},
                         Png{"icons/128x128@2x.png", 256}, Png{"icons/icon.png", 512}}) {
    std::string bytes = read_all(source_root() / png.path);
    ASSERT_GT(bytes.size(), 24u) << png.path;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << png.path;
    EXPECT_EQ(bytes.substr(12, 4), "IHDR") << png.path;
    EXPECT_EQ(be32(bytes, 16), png.size) << png.path;
    EXPECT_EQ(be32(bytes, 20), png.size) << png.path;
  }
  std::string icns = read_all(source_root() / "icons/icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::string ico = read_all(source_root() / "icons/icon.ico");
  ASSERT_GT(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_GT(static_cast<unsigned char>(ico[4]), 0);
}

struct Px {
  std::uint8_t r, g, b, a;
  bool operator==(const Px&) const = default;
};

Px pixel(const casement::Image& img, std::uint32_t x, std::uint32_t y) {
  std::size_t i = (std::size_t{y} * img.width + x) * 4;
  return {img.rgba[i], img.rgba[i + 1], img.rgba[i + 2], img.rgba[i + 3]};
}

TEST_F(AppContextTest, DefaultWindowIcon) {
  ASSERT_TRUE(ctx().default_window_icon.has_value());
  const casement::Image& icon = *ctx().default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // The context refers to the constant pixels rather than holding a copy.
  EXPECT_EQ(icon.rgba.data(), quillmoor::config::kWindowIconRgba.data());

  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(pixel(icon, i, 0).a, 0) << "top row, x=" << i;
    EXPECT_EQ(pixel(icon, 0, i).a, 0) << "left column, y=" << i;
  }

  const Px rim{0x7b, 0x8f, 0xf5, 100};
  const Px inside{0x0f, 0x0f, 0x0f, 255};
  // Rim midway along each side, and on the diagonal steps of the cut corners.
  for (auto [x, y] : std::vector<std::pair<int, int>>{
           {8, 1}, {8, 15}, {1, 8}, {15, 8}, {2, 2}, {14, 2}, {2, 14}, {14, 14}}) {
    EXPECT_EQ(pixel(icon, x, y), rim) << x << "," << y;
  }
  // Cut corners of the 15 x 15 square.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{1, 1}, {15, 1}, {1, 15}, {15, 15}}) {
    EXPECT_EQ(pixel(icon, x, y).a, 0) << x << "," << y;
  }
  // Plain inside above and below the mark; the mark keeps to rows 5 to 10.
  for (std::uint32_t y : {3u, 4u, 11u, 12u, 13u}) {
    for (std::uint32_t x = 2; x <= 14; ++x) EXPECT_EQ(pixel(icon, x, y), inside) << x << "," << y;
  }
  bool grey = false, blue = false;
  for (std::uint32_t y = 5; y <= 10; ++y) {
    for (std::uint32_t x = 2; x <= 14; ++x) {
      Px p = pixel(icon, x, y);
      if (p == Px{0x9a, 0xa0, 0xa6, 255}) grey = true;
      if (p == Px{0x7b, 0x8f, 0xf5, 255}) blue = true;
    }
  }
  EXPECT_TRUE(grey);
  EXPECT_TRUE(blue);
}

TEST_F(AppContextTest, GlobalPageScripts) {
  EXPECT_EQ(ctx().global_page_scripts, casement::global_page_scripts());
  EXPECT_EQ(ctx().global_page_scripts.size(), 13u);
}

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(AppContextTest, IsolationFrame) {
  const casement::IsolationFrame& iso = ctx().isolation;
  EXPECT_EQ(iso.origin_name.size(), 46u);
  ASSERT_TRUE(iso.origin_name.starts_with("isolation-"));
  EXPECT_TRUE(std::regex_match(iso.origin_name.substr(10), kUuidV4)) << iso.origin_name;
  EXPECT_EQ(iso.key_text.size(), 36u);
  EXPECT_TRUE(std::regex_match(iso.key_text, kUuidV4)) << iso.key_text;
  EXPECT_NE(iso.key_text, iso.origin_name.substr(10));

  ASSERT_EQ(iso.assets.assets.size(), 1u);
  EXPECT_EQ(iso.assets.assets.begin()->first, "/index.html");
  EXPECT_FALSE(iso.assets.assets.begin()->second.empty());
  ASSERT_TRUE(iso.keys);
}

TEST(AppContextBuild, EveryStartDrawsItsOwnKeyAndNothingElseChanges) {
  AppContext a = build_app_context({});
  AppContext b = build_app_context({});
  ASSERT_TRUE(a.isolation.keys && b.isolation.keys);
  EXPECT_NE(a.isolation.keys->raw, b.isolation.keys->raw);
  EXPECT_NE(a.isolation.keys->raw, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(a.isolation.origin_name, b.isolation.origin_name);
  EXPECT_EQ(a.isolation.key_text, b.isolation.key_text);
  EXPECT_EQ(a.csp, b.csp);
  EXPECT_EQ(a.plugin_settings, b.plugin_settings);
}

TEST(AppContextBuild, ShimMovesTheAssetTableIntoTheContext) {
  static constexpr std::array<std::uint8_t, 3> kBytes = {1, 2, 3};
  quillmoor::config::ContextHandoff handoff;
  handoff.frontend_assets.assets.emplace("/probe.html", kBytes);
  EXPECT_EQ(quillmoor::config::build_app_context_shim(&handoff), nullptr);
  ASSERT_TRUE(handoff.context.has_value());
  ASSERT_EQ(handoff.context->frontend_assets.assets.size(), 1u);
  EXPECT_EQ(handoff.context->frontend_assets.assets.at("/probe.html").data(), kBytes.data());
}

// --- URL parsing -------------------------------------------------------------------------

struct GoodUrl {
  std::string_view text;
  std::string_view scheme, host;
  std::uint16_t port;
  std::string_view path, origin;
};

TEST(ParseUrl, AcceptsWellFormedUrls) {
  const GoodUrl cases[] = {
      {"http://localhost:3000/", "http", "localhost", 3000, "/", "http://localhost:3000"},
      {"HTTPS://App.Example.COM", "https", "app.example.com", 443, "/", "https://app.example.com"},
      {"https://example.com:443/x", "https", "example.com", 443, "/x", "https://example.com"},
      {"http://example.com:8443/", "http", "example.com", 8443, "/", "http://example.com:8443"},
      {"ws://h/ws", "ws", "h", 80, "/ws", "ws://h"},
      {"wss://h:8443/ws", "wss", "h", 8443, "/ws", "wss://h:8443"},
      {"wss://h:443/ws", "wss", "h", 443, "/ws", "wss://h"},
      {"https://example.com?q=1", "https", "example.com", 443, "/?q=1", "https://example.com"},
      {"https://example.com#top", "https", "example.com", 443, "/#top", "https://example.com"},
      {"http://127.0.0.1:8080/a/b?c=d#e", "http", "127.0.0.1", 8080, "/a/b?c=d#e",
       "http://127.0.0.1:8080"},
      {"http://[::1]:8080/a", "http", "[::1]", 8080, "/a", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", 80, "/", "http://[::1]"},
      {"https://[2001:DB8::A]/", "https", "[2001:db8::a]", 443, "/", "https://[2001:db8::a]"},
      {"casement://localhost/index.html", "casement", "localhost", 0, "/index.html",
       "casement://localhost"},
      {"casement-isolation://isolation-x:9/", "casement-isolation", "isolation-x", 9, "/",
       "casement-isolation://isolation-x:9"},
      {"quillmoor://chat/42", "quillmoor", "chat", 0, "/42", "quillmoor://chat"},
      {"http://my_host.local/", "http", "my_host.local", 80, "/", "http://my_host.local"},
  };
  for (const GoodUrl& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto url = casement::parse_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(ParseUrl, RefusesGarbageAndLookAlikes) {
  const std::string_view cases[] = {
      "",
      "localhost",
      "http:",
      "http://",
      "http:///path",
      "http:/host/",
      "//host/",
      "1http://h/",
      "ht tp://h/",
      "javascript:alert(1)",
      "data:text/html,hi",
      "mailto:a@b.example",
      // User info that would put a trusted name in front of another host.
      "https://trusted.example@evil.example/",
      "https://user:pass@host/",
      "https://@host/",
      "https://evil.example\\@trusted.example/",
      "http://evil.example\\trusted.example/",
      "http://host/a\\b",
      // Blanks and control characters.
      " http://host/",
      "http://host/ ",
      "http://ho st/",
      "http://host/\n",
      "http://host\t/",
      std::string_view("http://host\0.evil/", 18),
      // Ports.
      "http://host:/",
      "http://host:0/",
      "http://host:65536/",
      "http://host:80a/",
      "http://host:-1/",
      "http://host:99999999999999999999/",
      "http://host:+80/",
      "http://host:80:80/",
      // IPv6 literals.
      "http://[::1/",
      "http://[::g]/",
      "http://[::1]x/",
      "http://[fe80::1%25eth0]/",
      "http://[]/",
      "http://::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      // Hosts a browser would read as some other address, or not at all.
      "http://0x7f.1/",
      "http://2130706433/",
      "http://127.1/",
      "http://1.2.3.256/",
      "http://01.2.3.4/",
      "http://1.2.3.4.5/",
      "http://a..b/",
      "http://.a/",
      "http://a./",
      "http://exa%6dple.com/",
      "http://ex\xC3\xA4mple.com/",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(casement::parse_url(text).has_value()) << '"' << text << '"';
  }
}

TEST(ResolveUrl, ResolvesPagePathsAgainstTheBase) {
  struct Case {
    std::string_view base, relative, expected;
  };
  const Case cases[] = {
      {"https://app.example/", "index.html", "https://app.example/index.html"},
      {"http://localhost:3000/", "index.html", "http://localhost:3000/index.html"},
      {"https://h/a/b/c", "d", "https://h/a/b/d"},
      {"https://h/a/b/c", "../d", "https://h/a/d"},
      {"https://h/a/b/c", "./d/./e/", "https://h/a/b/d/e/"},
      {"https://h/a/", "/x/../y", "https://h/y"},
      {"https://h/a/", "../../../../x", "https://h/x"},
      {"https://h/a/b?x#y", "?q", "https://h/a/b?q"},
      {"https://h/a/b?x#y", "#f", "https://h/a/b?x#f"},
      {"https://h:8443/a", "b?c=1#d", "https://h:8443/b?c=1#d"},
      {"https://h/a", "https://other.example/p", "https://other.example/p"},
  };
  for (const Case& c : cases) {
    auto base = casement::parse_url(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    EXPECT_EQ(casement::resolve_url(*base, c.relative), c.expected)
        << c.base << " + " << c.relative;
  }
}

TEST(ParseSemver, StrictSemanticVersions) {
  auto v = casement::parse_semver("1.2.3-alpha.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "alpha.1");
  EXPECT_EQ(v->build, "build.5");

  for (std::string_view good :
       {"0.0.0", "10.20.30", "1.0.0-0.3.7", "1.0.0+001", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(casement::parse_semver(good).has_value()) << good;
  }
  for (std::string_view bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+",
                               "1.0.0-01", "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0-a..b", "1.-1.0",
                               "1..0", "18446744073709551616.0.0", "1.0.0-a_b"}) {
    EXPECT_FALSE(casement::parse_semver(bad).has_value()) << '"' << bad << '"';
  }
}

}  // namespace
