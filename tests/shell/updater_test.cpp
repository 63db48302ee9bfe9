#include "shell/updater.hpp"

#include "support/fake_backend.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace belmo::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A key pair and signatures made with the minisign tool, in a folder of
// the test's own.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    char pattern[] = "/tmp/belmo-updater-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    public_key_ = util::base64_encode(read_file(dir_ / "pub"));
    write_file(dir_ / "package", package_);
    write_file(dir_ / "Belmo", "the old executable");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  int run(const std::string& command) {
    return std::system(("cd '" + dir_.string() + "' && " + command + " </dev/null >/dev/null 2>&1").c_str());
  }

  // The signature file of `file`: pre-hashed by default, plain with -l.
  std::string sign(const std::string& file, bool prehashed) {
    const std::string out = file + (prehashed ? ".ed" : ".legacy");
    EXPECT_EQ(run("minisign -S " + std::string(prehashed ? "" : "-l ") + "-s sec -m " + file + " -x " + out), 0);
    return read_file(dir_ / out);
  }

  UpdaterConfig config(Fetch fetch = {}) const {
    return UpdaterConfig{"http://127.0.0.1:1/api/", public_key_, "0.8.11", dir_ / "Belmo", std::move(fetch)};
  }

  fs::path dir_;
  std::string public_key_;
  const std::string package_ = std::string("\x7f" "ELF new build of Belmo\n", 24) + std::string(4096, 'x');
};

TEST_F(UpdaterTest, ASignedPackageInstallsAndAOneByteChangeIsRefused) {
  EXPECT_EQ(public_key_.size(), 152u);
  const Updater updater(config());
  for (bool prehashed : {true, false}) {
    write_file(dir_ / "Belmo", "the old executable");
    const std::string signature = sign("package", prehashed);

    std::string changed = package_;
    changed[100] = static_cast<char>(changed[100] ^ 1);
    auto refused = updater.install(changed, signature);
    ASSERT_FALSE(refused) << prehashed;
    EXPECT_EQ(refused.error(), "la firma de la actualización no coincide con el paquete");
    EXPECT_EQ(read_file(dir_ / "Belmo"), "the old executable");

    ASSERT_TRUE(updater.install(package_, signature)) << prehashed;
    EXPECT_EQ(read_file(dir_ / "Belmo"), package_);
    EXPECT_EQ(fs::status(dir_ / "Belmo").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(dir_ / "Belmo.update"));
  }
}

TEST_F(UpdaterTest, RefusesAnotherKeyAndAnAlteredTrustedComment) {
  const std::string signature = sign("package", true);
  // The same signature under another key.
  ASSERT_EQ(run("minisign -G -W -p pub2 -s sec2"), 0);
  UpdaterConfig other = config();
  other.public_key = util::base64_encode(read_file(dir_ / "pub2"));
  EXPECT_FALSE(Updater(other).install(package_, signature));

  std::string altered = signature;
  const auto at = altered.find("\ntrusted comment: ") + 18;
  altered[at] = altered[at] == 'x' ? 'y' : 'x';
  auto refused = Updater(config()).install(package_, altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "la firma global no coincide con el comentario de confianza");
  EXPECT_FALSE(Updater(config()).install(package_, "not a signature"));
  EXPECT_EQ(read_file(dir_ / "Belmo"), "the old executable");
}

TEST_F(UpdaterTest, ChecksTheFeedAndDownloadsOnlyAVerifiedPackage) {
  support::FakeBackend backend;
  const std::string signature = util::base64_encode(sign("package", true));
  std::string offered_version = "0.9.0";
  std::string served = package_;
  backend.route("GET", "app-versions/{target}/{arch}/{version}", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::json({{"version", offered_version},
                                 {"url", backend.origin() + "/downloads/Belmo"},
                                 {"signature", signature},
                                 {"notes", "Mejoras"}});
  });
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, served, "application/octet-stream");
  });
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);

  auto offer = updater.check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.9.0");
  const auto asked = backend.journal();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/api/app-versions/linux/" + std::string(update_arch()) + "/0.8.11");

  auto bytes = updater.download(**offer);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package_);

  served[0] = 'X';
  EXPECT_FALSE(updater.download(**offer));

  offered_version = "0.8.11";
  auto none = updater.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(UpdateEndpoint, FillsTheTemplate) {
  EXPECT_EQ(update_endpoint("https://api.example/api/", "linux", "x86_64", "0.8.11"),
            "https://api.example/api/app-versions/linux/x86_64/0.8.11");
  EXPECT_EQ(update_endpoint("https://api.example/api", "linux", "aarch64", "0.8.11"),
            "https://api.example/api/app-versions/linux/aarch64/0.8.11");
}

}  // namespace
}  // namespace belmo::shell
