#include "shell/updater.hpp"

#include "support/fake_backend.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

  // The signature file of `file`: pre-hashed by default, plain with -l; its
  // trusted comment vouches for `version` as the release step writes it
  // (scripts/sign-update), or is `comment` when one is given.
  std::string sign(const std::string& file, bool prehashed, const std::string& version = "0.9.0",
                   const std::optional<std::string>& comment = std::nullopt) {
    const std::string out = file + (prehashed ? ".ed" : ".legacy");
    const std::string trusted = comment ? *comment : "version:" + version + "\tfile:" + file;
    EXPECT_EQ(run("minisign -S " + std::string(prehashed ? "" : "-l ") + "-s sec -m " + file + " -x " + out +
                  " -t '" + trusted + "'"),
              0);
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

TEST_F(UpdaterTest, OnlyAVersionTheSignatureVouchesForAndNewerIsInstalled) {
  // A genuine signature of an older release, offered by the feed as a new
  // one, and signatures that vouch for no version or another: each refused,
  // nothing staged.
  support::FakeBackend backend;
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, package_, "application/octet-stream");
  });
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);
  struct Case {
    const char* name;
    std::string signed_version;
    std::optional<std::string> comment;
    std::string offered;
    std::string download_error;
    std::optional<std::string> install_error;  // none: not tried (it would install)
  };
  const std::string older = "la versión firmada 0.8.0 no es más nueva que la instalada 0.8.11; no se instala";
  const std::string same = "la versión firmada 0.8.11 no es más nueva que la instalada 0.8.11; no se instala";
  const std::string unsaid = "la firma de la actualización no dice de qué versión es";
  const std::string unclear = "la firma de la actualización no dice una sola versión válida";
  const Case cases[] = {
      {"older release offered as new", "0.8.0", std::nullopt, "99.0.0", older, older},
      {"the running version", "0.8.11", std::nullopt, "0.8.11", same, same},
      {"another newer version than offered", "1.0.0", std::nullopt, "99.0.0",
       "la firma es de la versión 1.0.0, no de la ofrecida 99.0.0; no se instala", std::nullopt},
      {"no version said", "", std::string("timestamp:1\tfile:package"), "0.9.0", unsaid, unsaid},
      {"two versions said", "", std::string("version:0.9.0 version:1.0.0"), "0.9.0", unclear, unclear},
      {"no version at all", "", std::string("version:latest"), "0.9.0", unclear, unclear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signed_file = sign("package", true, c.signed_version, c.comment);
    auto bytes = updater.download(UpdateOffer{c.offered, backend.origin() + "/downloads/Belmo", signed_file, "", ""});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.download_error);
    if (c.install_error) {
      auto installed = updater.install(package_, signed_file);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), *c.install_error);
    }
    EXPECT_EQ(read_file(dir_ / "Belmo"), "the old executable");
    EXPECT_FALSE(fs::exists(dir_ / "Belmo.update"));
  }
  EXPECT_EQ(vouched_version("timestamp:1700000000\tfile:belmo\tversion:1.2.3"), "1.2.3");
}

TEST_F(UpdaterTest, ThePackageComesOnlyOverHttpsOrFromThisMachineAndOnlyWithAKey) {
  support::FakeBackend backend;
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, package_, "application/octet-stream");
  });
  backend.route("GET", "/downloads/moved", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(302, "").header("Location", backend.origin() + "/downloads/Belmo");
  });
  const std::string signature = sign("package", true);
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);
  const std::string refused_origin =
      "la dirección de la actualización debe ser https, o http hacia este equipo; no se descargó";
  for (const std::string url : {std::string("gopher://127.0.0.1:1/_x"), std::string("file:///etc/hostname"),
                                std::string("http://192.0.2.1:9/Belmo"), std::string("ftp://127.0.0.1/Belmo")}) {
    auto bytes = updater.download(UpdateOffer{"0.9.0", url, signature, "", ""});
    ASSERT_FALSE(bytes) << url;
    EXPECT_EQ(bytes.error(), refused_origin) << url;
  }
  // A redirect to plain http is not followed, even to this machine.
  EXPECT_FALSE(updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/moved", signature, "", ""}));
  EXPECT_TRUE(backend.requests("GET", "/downloads/Belmo").empty());

  // Without a key nothing is downloaded.
  UpdaterConfig keyless = settings;
  keyless.public_key = "";
  auto bytes = Updater(keyless).download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "la clave pública del actualizador está vacía");
  EXPECT_TRUE(backend.requests("GET", "/downloads/Belmo").empty());
  ASSERT_TRUE(updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""}));
}

TEST(UpdateEndpoint, FillsTheTemplate) {
  EXPECT_EQ(update_endpoint("https://api.example/api/", "linux", "x86_64", "0.8.11"),
            "https://api.example/api/app-versions/linux/x86_64/0.8.11");
  EXPECT_EQ(update_endpoint("https://api.example/api", "linux", "aarch64", "0.8.11"),
            "https://api.example/api/app-versions/linux/aarch64/0.8.11");
}

}  // namespace
}  // namespace belmo::shell
