/*
 * Tests the self-updater against real minisign signatures, tar archives and files on disk, with an
 * in-process fake backend as the update server. The fixture makes a key pair, a package and a flat
 * old install in a temporary folder, and its helpers sign, repack and reset these for a test. The
 * path under test runs from the feed's offer through a download kept in versions/ to an install
 * that unpacks into a stage, has the pair checked and then turns the launcher into a link.
 * Refusals are compared by their exact Spanish text where it is fixed, and are followed by a check
 * that the old install is as it was. Work that changes process limits or users, or whose memory
 * peak is measured, runs in a forked child.
 */
#include "shell/updater.hpp"

#include "config/api_base_url.hpp"
#include "support/fake_backend.hpp"
#include "support/peak_memory.hpp"
#include "support/sanitized.hpp"
#include "util/base64.hpp"

#include "shell/install_layout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <elf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace belmo::shell {
namespace {

namespace fs = std::filesystem;

// Reads through the stream buffer, so NUL bytes and line ends come back unchanged. A file that
// cannot be opened gives an empty string, which then fails the caller's comparison with the
// expected content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content of an existing file. The folder must exist already, because an output
// stream creates only the file.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The first bytes of an ELF file: this machine's class, byte order and
// processor unless told otherwise, and the given type.
std::string elf_file(std::uint16_t type, std::uint16_t machine, unsigned char klass, std::string_view rest) {
  // 64 bytes is the size of a 64-bit ELF header. Fields that are not set below stay zero, so the
  // result has no program or section tables and cannot be run.
  std::string head(64, '\0');
  std::memcpy(head.data(), ELFMAG, SELFMAG);
  head[EI_CLASS] = static_cast<char>(klass);
  head[EI_DATA] = ELFDATA2LSB;
  head[EI_VERSION] = EV_CURRENT;
  // The type sits at offset 16 and the machine at 18, two bytes each, in both the 32-bit and the
  // 64-bit header. That is why the ELFCLASS32 case can use the same layout.
  std::memcpy(head.data() + 16, &type, 2);
  std::memcpy(head.data() + 18, &machine, 2);
  return head + std::string(rest);
}

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
constexpr std::uint16_t kOtherMachine = EM_AARCH64;
#else
// Builds for anything other than x86-64 are taken to be 64-bit ARM, so another processor needs its
// own branch here.
constexpr std::uint16_t kThisMachine = EM_AARCH64;
constexpr std::uint16_t kOtherMachine = EM_X86_64;
#endif

// A key pair and signatures made with the minisign tool, in a folder of
// the test's own, and a till installed flat in root/: root/Belmo and
// root/belmo-window.so.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before `run` can enter it, and the keys before any
  // test signs. A skip or a fatal failure here leaves the test body out, but TearDown still runs.
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    // mkdtemp overwrites the X characters with the name it picked, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/belmo-updater-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // -W makes a key without a password; otherwise minisign would ask for one here and at each
    // signature.
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    // The updater's setting takes the whole public key file, its comment line included, encoded
    // once more as base64.
    public_key_ = util::base64_encode(read_file(dir_ / "pub"));
    pack(package_, {{"belmo", executable_}, {"belmo-window.so", module_}});
    root_ = dir_ / "root";
    fresh_root();
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ is still empty when SetUp skipped before making the folder. The error code keeps a
    // failed cleanup from throwing out of TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs a shell command inside the test's folder, so commands can use relative names such as
  // `sec` or `in`. The result is the status from std::system, 0 on success. With standard input at
  // /dev/null a tool that asks a question gets end of file instead of blocking the run.
  int run(const std::string& command) {
    return std::system(("cd '" + dir_.string() + "' && " + command + " </dev/null >/dev/null 2>&1").c_str());
  }

  // Puts back the flat layout, also after an install has made the launcher a link and filled
  // versions/. Tests that install and then expect an untouched root must call this in between.
  void fresh_root() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    write_file(root_ / "Belmo", "the old executable");
    write_file(root_ / "belmo-window.so", "the old module");
  }

  // A ustar archive `name` in the test's folder holding `files` in order.
  void pack(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder is rebuilt on each call so that files of an earlier package do not remain in it.
    // It is left in place afterwards, and the case that archives the executable twice takes its
    // second copy from there.
    const fs::path in = dir_ / "in";
    fs::remove_all(in);
    fs::create_directories(in);
    std::string names;
    for (const auto& [file, content] : files) {
      write_file(in / file, content);
      // Each name is quoted and listed by itself, so the members are stored without a folder
      // prefix and in the order given.
      names += " '" + file + "'";
    }
    ASSERT_EQ(run("tar --format=ustar -cf '" + name + "' -C in" + names), 0);
  }

  // The trusted comment scripts/sign-update writes for `version`.
  static std::string release_comment(const std::string& version) {
    return "version:" + version + "\tfile:" + package_file_name(version, "linux", update_arch()) +
           "\ttarget:linux\tarch:" + std::string(update_arch());
  }

  // The signature file of `file`: pre-hashed by default, plain with -l; its
  // trusted comment vouches for `version` as the release step writes it
  // (scripts/sign-update), or is `comment` when one is given.
  std::string sign(const std::string& file, bool prehashed, const std::string& version = "0.9.0",
                   const std::optional<std::string>& comment = std::nullopt) {
    // The two kinds of signature get different file names, so signing one package both ways keeps
    // both. For example, x.tar gives x.tar.ed and x.tar.legacy.
    const std::string out = file + (prehashed ? ".ed" : ".legacy");
    // A given comment replaces the release comment entirely, and `version` is then unused; callers
    // with their own comment pass an empty version.
    const std::string trusted = comment ? *comment : release_comment(version);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(run("minisign -S " + std::string(prehashed ? "" : "-l ") + "-s sec -m '" + file + "' -x '" + out +
                  "' -t '" + trusted + "'"),
              0);
    return read_file(dir_ / out);
  }

  // The staged pair's check reports `staged_version_`: these pairs are ELF
  // headers, not programs (the real check runs in self_update_test.cpp).
  UpdaterConfig config(Fetch fetch = {}) const {
    // The feed address is a placeholder that tests calling check() replace with the fake
    // backend's. 0.8.11 is the installed version, so the default package 0.9.0 counts as newer.
    UpdaterConfig settings{"http://127.0.0.1:1/api/", public_key_, "0.8.11", root_ / "Belmo", std::move(fetch)};
    // Nothing in the fixture creates the app folder. Until a test records a refusal, the list of
    // refused versions does not exist.
    settings.refused_updates = dir_ / "app" / std::string(kRefusedUpdatesFile);
    // The lambda holds `this` and reads staged_version_ when it is called, so a test can change
    // the reported version after building its Updater. The fixture must outlive that Updater.
    settings.check_pair = [this](const fs::path&) -> std::expected<std::string, std::string> {
      return staged_version_;
    };
    return settings;
  }

  // Nothing of a refused package is on disk: the old pair as it was and no
  // versions/ entry but an empty folder.
  void expect_untouched() {
    EXPECT_FALSE(fs::is_symlink(root_ / "Belmo"));
    EXPECT_EQ(read_file(root_ / "Belmo"), "the old executable");
    EXPECT_EQ(read_file(root_ / "belmo-window.so"), "the old module");
    EXPECT_FALSE(fs::exists(root_ / "Belmo.update"));
    std::error_code ec;
    // is_empty with an error code gives false when the folder is missing, and the second half then
    // accepts that case. A leftover stage or download makes both halves false.
    EXPECT_TRUE(fs::is_empty(root_ / "versions", ec) || !fs::exists(root_ / "versions"));
  }

  // Holds the keys, signatures, packages and root_; TearDown removes it as a whole.
  fs::path dir_;
  fs::path root_;
  std::string public_key_;
  // 64 header bytes, 18 of text and 4096 of filler make 4178 bytes. Two tests depend on this size:
  // one changes a byte inside the filler, and one needs the file to be larger than a 1 KiB limit.
  const std::string executable_ = elf_file(ET_DYN, kThisMachine, ELFCLASS64, "new build of Belmo") + std::string(4096, 'x');
  const std::string module_ = elf_file(ET_DYN, kThisMachine, ELFCLASS64, "its window") + std::string(2048, 'w');
  // A bare file name. Shell commands use it as it stands because they run in dir_, while C++ code
  // must put dir_ in front of it.
  const std::string package_ = package_file_name("0.9.0", "linux", update_arch());
  // What the default pair check answers: a version, or an error when the pair is to count as not
  // starting.
  std::expected<std::string, std::string> staged_version_ = "0.9.0";
};

// Runs the whole life of an install for both signature kinds: refusal of a changed package, switch
// to the new pair, and removal of the old one. The refusal comes first because expect_untouched
// needs the flat layout that a successful install replaces.
TEST_F(UpdaterTest, ASignedPackageInstallsItsPairAndAOneByteChangeIsRefused) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "pre-hashed" : "plain");
    fresh_root();
    const Updater updater(config());
    const std::string signature = sign(package_, prehashed);

    std::string changed = read_file(dir_ / package_);
    // Byte 600 lies in the first member's content: the tar header takes 512 bytes, so this is byte
    // 88 of the executable, past its 82 bytes of header and text. The filler x becomes y while the
    // archive stays well formed, so only the signature can tell the difference.
    changed[600] = static_cast<char>(changed[600] ^ 1);
    write_file(dir_ / "changed.tar", changed);
    auto refused = updater.install_file(dir_ / "changed.tar", signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "la firma de la actualización no coincide con el paquete");
    expect_untouched();

    ASSERT_TRUE(updater.install_file(dir_ / package_, signature));
    // The launcher leads to the new pair, complete in its own folder; the
    // pair it replaced is kept beside it.
    ASSERT_TRUE(fs::is_symlink(root_ / "Belmo"));
    // The link is relative to the launcher's own folder, so it names no absolute path of this
    // install.
    EXPECT_EQ(fs::read_symlink(root_ / "Belmo"), fs::path("versions/0.9.0/Belmo"));
    EXPECT_EQ(read_file(root_ / "Belmo"), executable_);
    EXPECT_EQ(read_file(root_ / "versions/0.9.0/belmo-window.so"), module_);
    for (const char* file : {"versions/0.9.0/Belmo", "versions/0.9.0/belmo-window.so"}) {
      EXPECT_EQ(fs::status(root_ / file).permissions() & fs::perms::mask, fs::perms(0755)) << file;
    }
    // The old pair is filed under the version given in the settings, 0.8.11, although the flat
    // layout had no version folder.
    EXPECT_EQ(read_file(root_ / "versions/0.8.11/Belmo"), "the old executable");
    EXPECT_EQ(read_file(root_ / "versions/0.8.11/belmo-window.so"), "the old module");
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root_ / "versions")) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"0.8.11", "0.9.0"}));

    // The restart goes through the launcher; once the new pair started, the
    // old one goes.
    const fs::path running = fs::canonical(root_ / "Belmo");
    EXPECT_EQ(launcher_of(running), root_ / "Belmo");
    settle_installed_update(running);
    entries.clear();
    for (const auto& entry : fs::directory_iterator(root_ / "versions")) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, (std::vector<std::string>{"0.9.0"}));
    // The flat copy of the old module survives the install itself and is expected to go only when
    // the update is settled.
    EXPECT_FALSE(fs::exists(root_ / "belmo-window.so"));
    EXPECT_EQ(read_file(root_ / "Belmo"), executable_);
  }
}

// Covers both halves of a minisign file: the signature over the package, and the global signature
// that also binds the trusted comment. The second matters because version, system and architecture
// are read from that comment.
TEST_F(UpdaterTest, RefusesAnotherKeyAndAnAlteredTrustedComment) {
  const std::string signature = sign(package_, true);
  // The same signature under another key.
  ASSERT_EQ(run("minisign -G -W -p pub2 -s sec2"), 0);
  UpdaterConfig other = config();
  other.public_key = util::base64_encode(read_file(dir_ / "pub2"));
  EXPECT_FALSE(Updater(other).install_file(dir_ / package_, signature));

  std::string altered = signature;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The searched text is 18 characters long, so `at` is the first character of the comment
  // itself.
  const auto at = altered.find("\ntrusted comment: ") + 18;
  // Picks a character that is sure to differ. Here the comment begins with the v of "version:",
  // which becomes x.
  altered[at] = altered[at] == 'x' ? 'y' : 'x';
  auto refused = Updater(config()).install_file(dir_ / package_, altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "la firma global no coincide con el comentario de confianza");
  EXPECT_FALSE(Updater(config()).install_file(dir_ / package_, "not a signature"));
  expect_untouched();
}

// What the signature names must be this till's package: a genuine, newer
// signature of another file the project signed installs nothing.
TEST_F(UpdaterTest, TheSignatureMustNameThisSystemArchitectureAndPackage) {
  const Updater updater(config());
  const std::string arch(update_arch());
  // The expected texts are built from the running machine's architecture, so the table holds on
  // both supported processors.
  const std::string other_arch = arch == "x86_64" ? "aarch64" : "x86_64";
  const std::string unnamed =
      "la firma de la actualización no dice de qué paquete, sistema y arquitectura es; no se instala";
  struct Case {
    const char* name;
    std::string comment;
    std::string error;
  };
  // Each comment gives the valid, newer version 0.9.0, and each signature is genuine for the
  // package bytes. What remains to refuse is the naming: a field that is missing or given twice
  // gets the general message, while a clear but wrong value is quoted back.
  const Case cases[] = {
      {"the former form: version and file name only", "version:0.9.0\tfile:Belmo", unnamed},
      {"no architecture", "version:0.9.0\tfile:" + package_ + "\ttarget:linux", unnamed},
      {"two architectures", release_comment("0.9.0") + "\tarch:" + other_arch, unnamed},
      {"another system", "version:0.9.0\tfile:" + package_ + "\ttarget:windows\tarch:" + arch,
       "la firma es de un paquete para windows/" + arch + ", no para linux/" + arch + "; no se instala"},
      {"another architecture's build",
       "version:0.9.0\tfile:" + package_file_name("0.9.0", "linux", other_arch) + "\ttarget:linux\tarch:" + other_arch,
       "la firma es de un paquete para linux/" + other_arch + ", no para linux/" + arch + "; no se instala"},
      {"a text file", "version:0.9.0\tfile:notes.txt\ttarget:linux\tarch:" + arch,
       "la firma es del archivo notes.txt, no del paquete " + package_ + "; no se instala"},
      {"another version's package",
       "version:0.9.0\tfile:" + package_file_name("0.9.1", "linux", arch) + "\ttarget:linux\tarch:" + arch,
       "la firma es del archivo " + package_file_name("0.9.1", "linux", arch) + ", no del paquete " + package_ +
           "; no se instala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file signed and installed is the same good package each time; only the comment changes
    // between cases.
    auto refused = updater.install_file(dir_ / package_, sign(package_, true, "", c.comment));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    expect_untouched();
  }
}

// The package must hold this machine's executable and window module and
// nothing else, whatever its signature says.
TEST_F(UpdaterTest, OnlyAnArchiveOfThisMachinesTwoFilesIsInstalled) {
  const Updater updater(config());
  const std::string arch(update_arch());
  const std::string not_an_archive = "el paquete de la actualización no es un archivo tar de los dos archivos del programa";
  struct Case {
    const char* name;
    std::function<void()> make;  // writes the package file
    std::string error;
  };
  // Gives back a function that repacks the package when its case runs. `files` is captured by
  // value because it is a parameter and would be gone by then.
  const auto packed = [&](std::vector<std::pair<std::string, std::string>> files) {
    return [this, files] { pack(package_, files); };
  };
  // The cases go from "not an archive" over wrong members to wrong content of the right members.
  // An archive with a bad member list is refused by the member's name, and ELF checks name which
  // of the two files failed.
  const Case cases[] = {
      {"a text file", [&] { write_file(dir_ / package_, "Notas de la versión 0.9.0\n"); }, not_an_archive},
      {"the executable alone, not archived", [&] { write_file(dir_ / package_, executable_); }, not_an_archive},
      {"no window module", packed({{"belmo", executable_}}),
       "el paquete de la actualización no trae belmo-window.so"},
      {"a third file", packed({{"belmo", executable_}, {"belmo-window.so", module_}, {"run.sh", "#!/bin/sh\n"}}),
       "el paquete de la actualización trae run.sh, que no es un archivo del programa; no se instala"},
      {"a path outside the folder",
       [&] {
         pack(package_, {{"belmo", executable_}, {"belmo-window.so", module_}});
         // Appends a third member whose stored name is rewritten from up/x to ../x. -P is needed
         // because tar otherwise strips a leading ../ from member names.
         ASSERT_EQ(run("mkdir -p up && printf x > up/x && tar --format=ustar -rf '" + package_ +
                       "' --transform 's,^up/x,../x,' -P up/x"),
                   0);
       },
       "el paquete de la actualización trae ../x, que no es un archivo del programa; no se instala"},
      {"the module as a link",
       [&] {
         const fs::path in = dir_ / "in";
         fs::remove_all(in);
         fs::create_directories(in);
         write_file(in / "belmo", executable_);
         // tar stores the link itself and not the file it points to, so the archive has the right
         // member name but the wrong kind of entry.
         fs::create_symlink("/etc/passwd", in / "belmo-window.so");
         ASSERT_EQ(run("tar --format=ustar -cf '" + package_ + "' -C in belmo belmo-window.so"), 0);
       },
       "el paquete de la actualización trae belmo-window.so, que no es un archivo del programa; no se instala"},
      {"the executable twice",
       [&] {
         // pack leaves the executable in the folder `in`, and the append below stores it a second
         // time under the same name.
         pack(package_, {{"belmo", executable_}, {"belmo-window.so", module_}});
         ASSERT_EQ(run("tar --format=ustar -rf '" + package_ + "' -C in belmo"), 0);
       },
       "el paquete de la actualización trae belmo dos veces"},
      {"a text file as the executable", packed({{"belmo", "#!/bin/sh\necho hola\n"}, {"belmo-window.so", module_}}),
       "belmo del paquete no es un programa (ELF); no se instala"},
      {"another architecture's executable",
       packed({{"belmo", elf_file(ET_DYN, kOtherMachine, ELFCLASS64, "arm")}, {"belmo-window.so", module_}}),
       "belmo del paquete es para otra arquitectura, no para " + arch + "; no se instala"},
      {"a 32-bit module",
       packed({{"belmo", executable_}, {"belmo-window.so", elf_file(ET_DYN, kThisMachine, ELFCLASS32, "x")}}),
       "belmo-window.so del paquete es para otra arquitectura, no para " + arch + "; no se instala"},
      {"an object file as the module",
       packed({{"belmo", executable_}, {"belmo-window.so", elf_file(ET_REL, kThisMachine, ELFCLASS64, "x")}}),
       "belmo-window.so del paquete no es un programa de este equipo; no se instala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The package must be written before it is signed on the next line. A signature over the
    // earlier bytes would be refused first, and the archive checks would not be reached.
    c.make();
    auto refused = updater.install_file(dir_ / package_, sign(package_, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    expect_untouched();
  }
}

// Follows one update from the feed to the installed pair, then serves a damaged package, then
// offers the version already installed.
TEST_F(UpdaterTest, ChecksTheFeedAndDownloadsOnlyAVerifiedPackage) {
  support::FakeBackend backend;
  // The feed carries the signature file as base64, whereas the offers built by hand in other tests
  // hold its plain text.
  const std::string signature = util::base64_encode(sign(package_, true));
  // The handlers below capture this and `served` by reference, so changing either variable later
  // changes the next reply without a new route.
  std::string offered_version = "0.9.0";
  std::string served = read_file(dir_ / package_);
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
  // The request names the installed version, 0.8.11, and not the one on offer.
  EXPECT_EQ(asked[0].path, "/api/app-versions/linux/" + std::string(update_arch()) + "/0.8.11");

  {
    auto downloaded = updater.download(**offer);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(read_file(downloaded->path()), served);
    EXPECT_EQ(downloaded->path().parent_path(), root_ / "versions");
    // The path is copied first because the install takes the download object by move, and the
    // check that the file is gone needs the path afterwards.
    const fs::path file = downloaded->path();
    ASSERT_TRUE(updater.install(std::move(*downloaded), (*offer)->signature));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(root_ / "Belmo"), executable_);
  }
  fresh_root();

  // One wrong byte at the start of the body is enough: the offer, its signature and the address
  // are the same as in the download that succeeded.
  served[0] = 'X';
  EXPECT_FALSE(updater.download(**offer));
  expect_untouched();  // the refused download is not left behind

  offered_version = "0.8.11";
  // No update is a success holding an empty optional. An error is kept for a check that failed,
  // which is why the two are asserted separately.
  auto none = updater.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The package is written to disk as it comes and cut off at the limit: an
// endless body ends the download, nothing of it stays.
TEST_F(UpdaterTest, TheDownloadIsCutOffAtTheSizeLimit) {
  support::FakeBackend backend;
  const std::string signature = sign(package_, true);
  backend.route("GET", "/downloads/endless", [&](const support::Request&, support::BusinessState&) {
    // The producer never gives nullopt, so this body has no end of its own and only the updater's
    // limit can stop the transfer.
    return support::Reply::streaming(200, "application/octet-stream",
                                     [] { return std::optional<std::string>(std::string(64 * 1024, 'z')); });
  });
  backend.route("GET", "/downloads/long", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, std::string(2 << 20, 'z'), "application/octet-stream");
  });
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, read_file(dir_ / package_), "application/octet-stream");
  });
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  // 1 << 20 is 1048576 bytes, the figure in the expected messages. The test package is far
  // smaller, and the long body is twice the limit.
  settings.max_package_bytes = 1 << 20;
  const Updater updater(settings);
  for (const char* path : {"/downloads/endless", "/downloads/long"}) {
    auto refused = updater.download(UpdateOffer{"0.9.0", backend.origin() + path, signature, "", ""});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "la descarga pasa de 1048576 bytes; se interrumpió") << path;
    expect_untouched();
  }
  // Shows that the low limit alone does not break a normal download.
  EXPECT_TRUE(updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""}));

  // The same limit holds for a package handed to the install.
  write_file(dir_ / "big.tar", std::string((1 << 20) + 1, 'z'));
  // The file is one byte over the limit and carries a genuine signature, so its size is the only
  // ground for the refusal expected here.
  auto big = updater.install_file(dir_ / "big.tar", sign("big.tar", true));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "el paquete de la actualización pasa de 1048576 bytes; no se instala");
}

// Resident pages of this process, in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  // The first two numbers of statm are the total and the resident size, both counted in pages. The
  // total is read only to get to the second.
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A package of 128 MiB is downloaded and its signature checked in a child
// process whose peak of resident memory stays far below the package's size.
TEST_F(UpdaterTest, ALargePackageIsNeverHeldInMemory) {
  constexpr long kPackage = 128L << 20;
  support::FakeBackend backend;
  // Counts the bytes handed out by the producer. The parent reads it after the child has ended,
  // which works because the backend serves from the parent; an increment made in the child's
  // memory would not be seen here.
  auto sent = std::make_shared<std::atomic<long>>(0);
  backend.route("GET", "/downloads/large", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::streaming(200, "application/octet-stream", [sent]() -> std::optional<std::string> {
      // 128 pieces of 1 MiB are sent and the next call ends the body, so no single piece comes
      // near the memory limit checked below.
      if (sent->load() >= kPackage) return std::nullopt;
      sent->fetch_add(1 << 20);
      return std::string(1 << 20, 'z');
    });
  });
  // This signs the small fixture package and not the large body, so the download must fail, and it
  // can do so only after hashing everything.
  const std::string signature = sign(package_, true);
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);
  // A forked child starts with the parent's pages, so the allowance has to be counted from here
  // and not from zero.
  const long before = resident_bytes();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status and leaves with _exit. A normal return would
  // run the rest of the test and TearDown, which deletes the folder the parent is still using.
  if (child == 0) {
    auto refused = updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/large", signature, "", ""});
    // The whole body came and was hashed: only then does the signature fail.
    ::_exit(!refused && refused.error() == "la firma de la actualización no coincide con el paquete" ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, while getrusage would add up all children waited for
  // so far.
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(sent->load(), kPackage);
  // Linux reports ru_maxrss in KiB. The limit below allows 32 MiB of growth, a quarter of the
  // body, so holding the package in memory would exceed it.
  const long peak = usage.ru_maxrss * 1024L;
  EXPECT_LT(peak, before + (32L << 20)) << "peak " << peak << " bytes, " << before << " before the download";
  expect_untouched();
}

TEST_F(UpdaterTest, OnlyAVersionTheSignatureVouchesForAndNewerIsInstalled) {
  // A genuine signature of an older release, offered by the feed as a new
  // one, and signatures that vouch for no version or another: each refused,
  // nothing staged.
  support::FakeBackend backend;
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, read_file(dir_ / package_), "application/octet-stream");
  });
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);
  struct Case {
    const char* name;
    std::string signed_version;
    std::optional<std::string> comment;
    // The version the feed claims. Only the download can compare it with the signed one, because
    // install_file receives no offer.
    std::string offered;
    std::string download_error;
    std::optional<std::string> install_error;  // none: not tried (it would install)
  };
  const std::string older = "la versión firmada 0.8.0 no es más nueva que la instalada 0.8.11; no se instala";
  const std::string same = "la versión firmada 0.8.11 no es más nueva que la instalada 0.8.11; no se instala";
  const std::string unsaid = "la firma de la actualización no dice de qué versión es";
  const std::string unclear = "la firma de la actualización no dice una sola versión válida";
  // The first case fails two rules, being older than 0.8.11 and different from the offered 99.0.0,
  // and the age is what gets reported. The cases with an unclear version also lack system and
  // architecture, yet the complaint is about the version, so that is judged first.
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
    const std::string signed_file = sign(package_, true, c.signed_version, c.comment);
    auto bytes = updater.download(UpdateOffer{c.offered, backend.origin() + "/downloads/Belmo", signed_file, "", ""});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.download_error);
    if (c.install_error) {
      auto installed = updater.install_file(dir_ / package_, signed_file);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), *c.install_error);
    }
    expect_untouched();
  }
  // The field is found by its name and not by its place: here it is the last of three fields
  // separated by tabs.
  EXPECT_EQ(vouched_version("timestamp:1700000000\tfile:belmo\tversion:1.2.3"), "1.2.3");
}

TEST_F(UpdaterTest, ThePackageComesOnlyOverHttpsOrFromThisMachineAndOnlyWithAKey) {
  support::FakeBackend backend;
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, read_file(dir_ / package_), "application/octet-stream");
  });
  backend.route("GET", "/downloads/moved", [&](const support::Request&, support::BusinessState&) {
    // The target is the very address that is accepted when offered directly, so the refusal below
    // is due to the redirect.
    return support::Reply::text(302, "").header("Location", backend.origin() + "/downloads/Belmo");
  });
  const std::string signature = sign(package_, true);
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  const Updater updater(settings);
  const std::string refused_origin =
      "la dirección de la actualización debe ser https, o http hacia este equipo; no se descargó";
  // Three of these stay on this machine and still fail, because only http earns the local
  // exception. The remaining one is http to an address reserved for documentation.
  for (const std::string& url : {std::string("gopher://127.0.0.1:1/_x"), std::string("file:///etc/hostname"),
                                 std::string("http://192.0.2.1:9/Belmo"), std::string("ftp://127.0.0.1/Belmo")}) {
    auto bytes = updater.download(UpdateOffer{"0.9.0", url, signature, "", ""});
    ASSERT_FALSE(bytes) << url;
    EXPECT_EQ(bytes.error(), refused_origin) << url;
  }
  // A redirect to plain http is not followed, even to this machine.
  EXPECT_FALSE(updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/moved", signature, "", ""}));
  // The backend's record shows that the redirect's target was never requested, which the failed
  // result alone would not prove.
  EXPECT_TRUE(backend.requests("GET", "/downloads/Belmo").empty());

  // Without a key nothing is downloaded.
  UpdaterConfig keyless = settings;
  keyless.public_key = "";
  auto bytes = Updater(keyless).download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "la clave pública del actualizador está vacía");
  EXPECT_TRUE(backend.requests("GET", "/downloads/Belmo").empty());
  // The same updater, signature and package succeed from an accepted address. This has to come
  // last, since it adds the request that the checks above expect to be absent.
  ASSERT_TRUE(updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""}));
}

// The staged pair is started before anything leads to it: a pair that does
// not start, or that reports another version than the signed one, leaves
// nothing behind.
TEST_F(UpdaterTest, OnlyAStagedPairThatStartsAsTheSignedVersionIsSwitchedIn) {
  const std::string signature = sign(package_, true);
  UpdaterConfig settings = config();
  // Collects the path given to each check, so the test can tell afterwards where the pair lay and
  // how often it was tried.
  std::vector<fs::path> checked;
  settings.check_pair = [&](const fs::path& executable) -> std::expected<std::string, std::string> {
    checked.push_back(executable);
    // The pair lies complete where it is started.
    EXPECT_EQ(read_file(executable), executable_);
    EXPECT_EQ(read_file(executable.parent_path() / "belmo-window.so"), module_);
    return staged_version_;
  };
  const Updater updater(settings);
  struct Case {
    const char* name;
    std::expected<std::string, std::string> reported;
    std::string error;
  };
  // Signature and package are good in each case, and only the check's answer differs. An empty
  // version is shown as (ninguna), and an error from the check is passed on word for word.
  const Case cases[] = {
      {"another version", "0.8.99",
       "el programa del paquete es de la versión 0.8.99, no de la 0.9.0 que firma el paquete; no se instala"},
      {"no version", "", "el programa del paquete es de la versión (ninguna), no de la 0.9.0 que firma el paquete; "
                         "no se instala"},
      {"a refused module", std::unexpected(std::string("el par del paquete no arranca: X; no se instala")),
       "el par del paquete no arranca: X; no se instala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    staged_version_ = c.reported;
    auto refused = updater.install_file(dir_ / package_, signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    expect_untouched();
  }
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_EQ(checked[0].parent_path().parent_path(), root_ / "versions");
  EXPECT_TRUE(checked[0].parent_path().filename().string().starts_with(".stage-"));
  EXPECT_EQ(checked[0].filename(), "Belmo");
  staged_version_ = "0.9.0";
  // The same package installs once the check agrees, so the three refusals above did not put 0.9.0
  // on the list of refused versions.
  ASSERT_TRUE(updater.install_file(dir_ / package_, signature));
}

// A version that did not start here is neither offered nor installed
// again; a newer one is.
TEST_F(UpdaterTest, ARefusedVersionIsNotOfferedOrInstalledAgain) {
  support::FakeBackend backend;
  std::string offered = "0.9.0";
  // The signature in this reply is only the text x, yet 0.9.1 is offered further down: check()
  // compares versions and leaves the signature to the download.
  backend.route("GET", "app-versions/{target}/{arch}/{version}", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::json(
        {{"version", offered}, {"url", backend.origin() + "/downloads/Belmo"}, {"signature", "x"}});
  });
  UpdaterConfig settings = config();
  settings.api_base = backend.base_url();
  // The first call also has to create the app folder. The second shows that recording a version
  // again succeeds and leaves a single entry.
  ASSERT_TRUE(remember_refused_update(settings.refused_updates, "0.9.0"));
  ASSERT_TRUE(remember_refused_update(settings.refused_updates, "0.9.0"));
  EXPECT_EQ(refused_update_versions(settings.refused_updates), std::vector<std::string>{"0.9.0"});
  const Updater updater(settings);

  auto none = updater.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The signature is genuine and 0.9.0 is newer than 0.8.11, so the list alone blocks it, even for
  // a package handed over without the feed.
  auto refused = updater.install_file(dir_ / package_, sign(package_, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "la versión 0.9.0 no arrancó en este equipo y no se vuelve a instalar");
  expect_untouched();

  offered = "0.9.1";
  auto newer = updater.check();
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "0.9.1");
}

// Runs `work` in a child process (its limits and user are its own) and
// gives the text it reported; none when the child could not be started or
// waited for.
std::optional<std::string> text_from_child(const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const std::string text = work();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // The loop ends when read gives 0, which happens once no process holds the write end any longer;
  // that is why the parent closes its own copy first. Reading comes before waiting, since a child
  // with more text than the pipe holds would otherwise block forever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  // The exit status is not looked at. A child that leaves early without writing gives an empty
  // text, which the callers' comparisons reject.
  if (::waitpid(child, nullptr, 0) != child) return std::nullopt;
  return text;
}

// An install that fails (here the disk fills while the pair is unpacked)
// leaves neither its stage nor the downloaded package in versions/.
TEST_F(UpdaterTest, AFailedInstallLeavesNothingOfTheDownloadBehind) {
  support::FakeBackend backend;
  backend.route("GET", "/downloads/Belmo", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::text(200, read_file(dir_ / package_), "application/octet-stream");
  });
  const std::string signature = sign(package_, true);
  UpdaterConfig settings = config();
  const Updater updater(settings);
  // Downloaded before the limit is set, because the package itself is larger than 1 KiB and could
  // not be written under it.
  auto downloaded = updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""});
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_TRUE(fs::exists(downloaded->path()));
  const std::optional<std::string> reported = text_from_child([&] {
    // No file of this process may grow past 1 KiB: the unpack's writes fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 1024 bytes. Ignoring SIGXFSZ above is what lets the child go
    // on: by default the signal ends the process, and when ignored the write fails with an error
    // that the updater can report. Writes to the pipe are not limited.
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The move empties only the child's copy. The parent's object still exists when the folder is
    // checked below, so the child's install must have removed the file.
    auto installed = updater.install(std::move(*downloaded), signature);
    return installed ? std::string("installed") : installed.error();
  });
  ASSERT_TRUE(reported);
  const std::string& error = *reported;
  // The rest of the stage's name is not known here, so the message is compared by its beginning
  // and its end.
  const std::string stage = (root_ / "versions" / ".stage-").string();
  EXPECT_TRUE(error.starts_with("no se pudo escribir " + stage)) << error;
  EXPECT_TRUE(error.ends_with("/Belmo: el archivo pasa del tamaño permitido")) << error;
  expect_untouched();
}

// A download cut short and a launcher folder the till may not write in are
// told in Spanish, with the folder named.
TEST_F(UpdaterTest, ACutDownloadAndAnUnwritableFolderAreToldInSpanish) {
  support::FakeBackend backend;
  // The reply breaks off before its 20000 bytes are through, and it is scripted for one request
  // only. The second download below is expected to fail on its folder instead.
  backend.script("GET", "/downloads/Belmo").status(200).body(std::string(20000, 'z'), "application/octet-stream")
      .truncate_body().once();
  const std::string signature = sign(package_, true);
  UpdaterConfig settings = config();
  const Updater updater(settings);
  auto cut = updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""});
  ASSERT_FALSE(cut);
  // Only the beginning is compared, because the number of bytes that arrived before the cut is not
  // fixed.
  EXPECT_TRUE(cut.error().starts_with("la descarga se cortó antes de terminar: llegaron ")) << cut.error();
  expect_untouched();

  // Another user's folder: as root, the download runs as nobody.
  fs::remove_all(root_ / "versions");
  // Without write permission the versions folder, removed just above, cannot be made again.
  fs::permissions(root_, fs::perms(0555));
  const std::optional<std::string> reported = text_from_child([&] {
    // Root is not bound by permission bits, so the child gives up that user first. The group goes
    // before the user, since a process that is no longer root may not change its groups.
    if (::geteuid() == 0 && ::setresgid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    auto refused = updater.download(UpdateOffer{"0.9.0", backend.origin() + "/downloads/Belmo", signature, "", ""});
    return refused ? std::string("downloaded") : refused.error();
  });
  ASSERT_TRUE(reported);
  const std::string& error = *reported;
  // Write permission must return before TearDown, which otherwise could not delete the entries of
  // this folder when the tests run as an ordinary user.
  fs::permissions(root_, fs::perms(0755));
  EXPECT_EQ(error, "no se puede instalar la actualización: no se pudo crear la carpeta versions en la carpeta del "
                   "programa " + root_.string() + " (permiso denegado); el usuario de la caja debe poder escribir "
                   "en ella");
}

// The feed hangs from the base every request of the API client goes to,
// BELMO_API_BASE_URL included.
TEST(DefaultUpdaterConfig, AsksTheFeedUnderTheApiClientsBase) {
  support::FakeBackend backend;
  backend.route("GET", "app-versions/{target}/{arch}/{version}",
                [](const support::Request&, support::BusinessState&) { return support::Reply::text(204, ""); });
  const char* before = std::getenv("BELMO_API_BASE_URL");
  // The text is copied because the pointer from getenv may become invalid with the setenv that
  // follows.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("BELMO_API_BASE_URL", backend.base_url().c_str(), 1);
  config::testing::unpin_api_base_url();
  // Has to come after the variable is set and the base unpinned. The settings keep their own copy
  // of the base, so the variable can be put back before the first assertion and a failure leaves
  // nothing behind for other tests.
  const UpdaterConfig settings = default_updater_config();
  if (saved) {
    ::setenv("BELMO_API_BASE_URL", saved->c_str(), 1);
  } else {
    ::unsetenv("BELMO_API_BASE_URL");
  }
  EXPECT_EQ(settings.api_base, backend.base_url());
  auto none = Updater(settings).check();
  // The backend answers 204 without a body, which counts as no update and not as an error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(backend.journal().size(), 1u);
  // 0.8.11 comes from the default settings here and not from the test, so this text has to change
  // together with that version.
  EXPECT_EQ(backend.journal()[0].path, "/api/app-versions/linux/" + std::string(update_arch()) + "/0.8.11");
}

// A base with a closing slash and one without must give the same single slash before app-versions.
TEST(UpdateEndpoint, FillsTheTemplate) {
  EXPECT_EQ(update_endpoint("https://api.example/api/", "linux", "x86_64", "0.8.11"),
            "https://api.example/api/app-versions/linux/x86_64/0.8.11");
  EXPECT_EQ(update_endpoint("https://api.example/api", "linux", "aarch64", "0.8.11"),
            "https://api.example/api/app-versions/linux/aarch64/0.8.11");
}

// The list of refused versions is read at every check: a list grown to
// 96 MiB costs a bounded read of its newest entries, not its size, and the
// next write keeps only those.
TEST_F(UpdaterTest, AHugeRefusedListIsReadWithinABoundOfMemory) {
  const fs::path list = dir_ / "app" / std::string(kRefusedUpdatesFile);
  // The output stream below does not create folders, and nothing else has made this one yet.
  fs::create_directories(list.parent_path());
  {
    std::ofstream out(list, std::ios::binary);
    out << "0.1.0\n";
    // A line is 33 bytes, so the block stops at 31776 lines or 1048608 bytes, just over 1 MiB. It
    // holds whole lines only, and 96 copies in a row therefore contain no broken entry.
    const std::string lines = [] {
      std::string block;
      while (block.size() < (std::size_t{1} << 20)) block += "9.9.9-a-line-that-fills-the-list\n";
      return block;
    }();
    for (int i = 0; i < 96; ++i) out << lines;
    out << "0.9.0\n";
  }
  std::vector<std::string> versions;
  const std::size_t growth = support::own_peak_growth([&] { versions = refused_update_versions(list); });
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back(), "0.9.0");
  // The first entries lie beyond the bound: only the newest are kept.
  EXPECT_EQ(std::find(versions.begin(), versions.end(), "0.1.0"), versions.end());
  // Sanitizers add memory of their own and hold back freed blocks, so the growth says something
  // about the reader only in other builds.
  if (!support::kSanitizedBuild) {
    EXPECT_LT(growth, std::size_t{4} << 20);
  }

  ASSERT_TRUE(remember_refused_update(list, "0.9.1"));
  // The kept entries fit the read cap, and the 16 bytes leave room for the new line, "0.9.1" and
  // its line end being 6.
  EXPECT_LE(fs::file_size(list), kRefusedUpdatesReadCap + 16);
  versions = refused_update_versions(list);
  // Must stop the test on failure: with fewer than two entries the unsigned subtraction below
  // would wrap around and index far outside the list.
  ASSERT_GE(versions.size(), 2U);
  EXPECT_EQ(versions[versions.size() - 2], "0.9.0");
  EXPECT_EQ(versions.back(), "0.9.1");
}

}  // namespace
}  // namespace belmo::shell
