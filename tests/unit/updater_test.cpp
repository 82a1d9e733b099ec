// The updater plug-in against a local update server: checks, and installs that only happen
// with a download signed by the configured key.
#include "support/plugin_harness.hpp"

#include <casement/plugins/updater.hpp>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using casement::Json;
using namespace std::chrono_literals;

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The text an update's signature signs, written out here as the README gives it.
std::string signed_message(const std::string& version, const std::string& data,
                           const std::string& target = casement::plugins::update_target()) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return "casement-update-v1\nversion=" + version + "\ntarget=" + target + "\nsha256=" + hex + "\n";
}

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() { crypto_sign_keypair(pk, sk); }
  std::string public_b64() const { return base64(pk, sizeof pk); }
  std::string sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), sk);
    return base64(sig, sizeof sig);
  }
  std::string sign_update(const std::string& version, const std::string& data) const {
    return sign(signed_message(version, data));
  }
};

class UpdateServer {
 public:
  UpdateServer() {
    server_.Get(R"(/updates/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  requests_.push_back(req.path);
                  if (manifest_status_ == 204) {
                    res.status = 204;
                    return;
                  }
                  res.status = manifest_status_;
                  res.set_content(manifest_, "application/json");
                });
    server_.Get("/download", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.push_back(req.path);
      res.set_content(download_, "application/octet-stream");
    });
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(50ms);
      res.status = 204;
    });
    server_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         std::string chunk(64 * 1024, ' ');
                                         sink.write(chunk.data(), chunk.size());
                                         return offset < std::size_t(1) << 30;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UpdateServer() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void offer(const std::string& version, const std::string& download, const std::string& signature,
             std::string url = {}) {
    manifest_status_ = 200;
    download_ = download;
    manifest_ =
        Json{{"version", version},
             {"notes", "Fixes"},
             {"pub_date", "2026-12-01T00:00:00Z"},
             {"platforms",
              {{casement::plugins::update_target(),
                {{"url", url.empty() ? this->url("/download") : url}, {"signature", signature}}}}}}
            .dump();
  }
  int manifest_status_ = 204;
  std::string manifest_;
  std::string download_;
  std::vector<std::string> requests_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char pattern[] = "/tmp/updater-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    target_ = folder_ / "quillmoor";
    std::ofstream(target_) << "old program";
  }
  void TearDown() override { fs::remove_all(folder_); }
  void start(const std::string& endpoint, std::string pubkey) {
    quillmoor::testing::PluginHarnessOptions options;
    casement::plugins::UpdaterSettings settings;
    settings.install_target = target_;
    settings.check_timeout = 2s;
    options.plugins.push_back(casement::plugins::updater_plugin(settings));
    options.plugin_settings["updater"] =
        Json{{"endpoints", {endpoint}}, {"pubkey", std::move(pubkey)}};
    app_ = std::make_unique<quillmoor::testing::PluginHarness>(std::move(options));
  }
  casement::Reply call(const std::string& command) {
    auto reply = app_->call("updater", command);
    return reply ? *reply : casement::reply_error("<no reply>");
  }
  std::string installed() const {
    std::ifstream in(target_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  UpdateServer server_;
  Keys keys_;
  fs::path folder_, target_;
  std::unique_ptr<quillmoor::testing::PluginHarness> app_;
};

TEST_F(UpdaterTest, CheckAnswersNullForNoUpdateAndTheUpdateWhenNewer) {
  start(server_.url("/updates/{{target}}/{{current_version}}"), keys_.public_b64());
  EXPECT_EQ(call("check").text, "null");
  ASSERT_EQ(server_.requests_.size(), 1u);
  EXPECT_EQ(server_.requests_[0], "/updates/" + casement::plugins::update_target() + "/1.0.0");

  server_.offer("1.2.0", "new", keys_.sign_update("1.2.0", "new"));
  auto reply = call("check");
  ASSERT_TRUE(reply.ok) << reply.text;
  Json update = Json::parse(reply.text);
  EXPECT_EQ(update["version"], "1.2.0");
  EXPECT_EQ(update["currentVersion"], "1.0.0");
  EXPECT_EQ(update["body"], "Fixes");
  EXPECT_EQ(update["date"], "2026-12-01T00:00:00Z");

  // A correctly signed build that is not newer is never installed, nor even fetched.
  for (const std::string older : {"1.0.0", "0.9.9", "1.0.0-beta.2", "1.0.0+build.7"}) {
    server_.offer(older, "old build", keys_.sign_update(older, "old build"));
    EXPECT_EQ(call("check").text, "null") << older;
    EXPECT_EQ(call("download_and_install").text, "null") << older;
  }
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(std::count(server_.requests_.begin(), server_.requests_.end(), "/download"), 0);
}

TEST_F(UpdaterTest, BadManifestsAndBadServersAreClearErrorsInBoundedTime) {
  start(server_.url("/updates/{{target}}/{{current_version}}"), keys_.public_b64());
  server_.manifest_status_ = 200;
  server_.manifest_ = "<html>not json</html>";
  auto reply = call("check");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "update check failed: the update manifest is not a JSON object");
  server_.manifest_status_ = 500;
  reply = call("check");
  EXPECT_EQ(reply.text, "update check failed: the update server answered status 500");
  for (const std::string url : {"javascript:alert(1)", "file:///etc/passwd"}) {
    server_.offer("2.0.0", "x", keys_.sign_update("2.0.0", "x"), url);
    reply = call("check");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text,
              "update check failed: the update manifest's download address is not an http or "
              "https URL");
    reply = call("download_and_install");
    EXPECT_FALSE(reply.ok);
  }
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdaterTest, APlainHttpDownloadIsRefusedUnlessItComesFromALocalTestServer) {
  start(server_.url("/updates/{{target}}/{{current_version}}"), keys_.public_b64());
  const std::string wrong_host = "http://localhost:" + std::to_string(server_.port()) + "/download";
  for (const std::string& url : {std::string("http://updates.example/download"), wrong_host}) {
    server_.offer("2.0.0", "new program", keys_.sign_update("2.0.0", "new program"), url);
    for (const char* command : {"check", "download_and_install"}) {
      auto reply = call(command);
      EXPECT_FALSE(reply.ok) << url;
      EXPECT_EQ(reply.text,
                "update check failed: the update manifest's download address is not an https "
                "URL")
          << url;
    }
  }
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(std::count(server_.requests_.begin(), server_.requests_.end(), "/download"), 0);
}

TEST(UpdaterDownloadAddress, HttpsOrTheAnsweringLocalHttpServerOnly) {
  const std::string local = "http://localhost:3000/updates/linux-x86_64/1.0.0";
  const std::string remote = "https://updates.example/updates/linux-x86_64/1.0.0";
  const struct {
    const char* download;
    const std::string& endpoint;
    bool allowed;
  } cases[] = {
      {"https://cdn.example/q-2.0.0", remote, true},
      {"https://cdn.example/q-2.0.0", local, true},
      {"http://localhost:3000/download/q", local, true},
      {"http://cdn.example/q-2.0.0", remote, false},
      {"http://updates.example/q-2.0.0", remote, false},
      {"http://localhost:3000/download/q", remote, false},
      {"http://localhost:3001/download/q", local, false},
      {"http://127.0.0.1:3000/download/q", local, false},
      {"ftp://cdn.example/q", remote, false},
      {"not a url", remote, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casement::plugins::download_address_allowed(c.download, c.endpoint), c.allowed)
        << c.download << " from " << c.endpoint;
  }
  EXPECT_FALSE(casement::plugins::download_address_allowed(
      "http://cdn.example/q", "http://cdn.example/updates/linux-x86_64/1.0.0"));
}

TEST(UpdaterServers, StallsEndlessRedirectsAndHugeAnswersEndTheCheck) {
  UpdateServer server;
  for (const std::string path : {"/stall", "/loop", "/huge"}) {
    const auto started = std::chrono::steady_clock::now();
    auto checked = casement::plugins::check_for_update({{server.url(path)}, ""}, "1.0.0", 1s);
    EXPECT_FALSE(checked.error.empty()) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
  }
}

TEST_F(UpdaterTest, OnlyTheVersionAndTargetSignedWithTheDownloadAreInstalled) {
  start(server_.url("/updates/{{target}}/{{current_version}}"), keys_.public_b64());
  Keys other;
  const std::string program = "new program";
  const std::string bad_signatures[] = {
      other.sign_update("1.1.0", program),
      keys_.sign_update("1.1.0", "tampered"),
      "not base64!",
      // The download alone, or signed as another version or for another machine: an old
      // build offered as a new one, or a build for another target.
      keys_.sign(program),
      keys_.sign_update("1.0.1", program),
      keys_.sign_update("v1.1.0", program),
      keys_.sign(signed_message("1.1.0", program, "linux-other")),
  };
  for (const auto& signature : bad_signatures) {
    server_.offer("1.1.0", program, signature);
    auto reply = call("download_and_install");
    EXPECT_FALSE(reply.ok) << signature;
    EXPECT_EQ(reply.text, "the update's signature does not verify; nothing was installed");
  }
  EXPECT_EQ(installed(), "old program");

  server_.offer("v1.1.0", program, keys_.sign_update("1.1.0", program));
  auto reply = call("download_and_install");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(installed(), "new program");
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, WithoutAKeyNothingIsEverDownloadedOrInstalled) {
  start(server_.url("/updates/{{target}}/{{current_version}}"), "");
  server_.offer("9.0.0", "new program", keys_.sign_update("9.0.0", "new program"));
  auto reply = call("download_and_install");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text,
            "updates cannot be verified: no update signing key is configured, so nothing is "
            "installed");
  EXPECT_TRUE(server_.requests_.empty());
  EXPECT_EQ(installed(), "old program");
}

TEST(UpdaterInstall, ThePackageManagersFilesAreNeverReplaced) {
  for (const char* path : {"/usr/bin/quillmoor", "/usr/lib/quillmoor/quillmoor", "/bin/q"}) {
    auto refusal = casement::plugins::install_refusal(path);
    ASSERT_TRUE(refusal) << path;
    EXPECT_EQ(*refusal,
              "this installation is managed by the system's package manager; update it there");
  }
  EXPECT_FALSE(casement::plugins::install_refusal(fs::temp_directory_path() / "quillmoor"));
}

TEST(UpdaterVersions, SemanticVersionPrecedence) {
  auto v = [](const char* text) { return *casement::parse_semver(text); };
  EXPECT_TRUE(casement::plugins::semver_newer(v("1.0.1"), v("1.0.0")));
  EXPECT_TRUE(casement::plugins::semver_newer(v("1.10.0"), v("1.9.9")));
  EXPECT_TRUE(casement::plugins::semver_newer(v("1.0.0"), v("1.0.0-rc.1")));
  EXPECT_TRUE(casement::plugins::semver_newer(v("1.0.0-rc.10"), v("1.0.0-rc.9")));
  EXPECT_TRUE(casement::plugins::semver_newer(v("1.0.0-beta"), v("1.0.0-alpha.1")));
  EXPECT_FALSE(casement::plugins::semver_newer(v("1.0.0+build.5"), v("1.0.0")));
  EXPECT_FALSE(casement::plugins::semver_newer(v("1.0.0-alpha"), v("1.0.0-alpha.1")));
}

}  // namespace
