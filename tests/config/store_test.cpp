/*
 * Exercises the configuration store end to end: start-up load, snapshots, saved and unsaved
 * updates, and what is left on disk when a save fails. Most tests put a TOML text in place through
 * the fixture, let the store load it, then compare the record in memory with the file parsed
 * again. A save goes through a temporary file that is renamed over config.toml, and a hook just
 * before the rename lets tests look at both files. The record is shared by the whole process, so a
 * test that loads twice resets it in between.
 */
#include "config/config_json.hpp"
#include "config/config_toml.hpp"
#include "config_fixture.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace belmo::config::test {
namespace {

namespace fs = std::filesystem;

// The mask drops the file-type bits, so a regular file with owner-only access compares equal to
// 0600. If stat fails, the expectation is recorded, the test goes on, and the zero-initialised
// struct yields mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  // directory_iterator throws on a missing folder, so a folder that was never created counts as
  // holding no kept files.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("config.toml.unreadable-")) out.push_back(entry.path());
  }
  return out;
}

std::string replaced_name(std::string text) {
  const std::string from = "enterprise_name = \"\"";
  // The text must contain the empty name line: otherwise find gives npos and replace throws
  // std::out_of_range, which fails the test instead of leaving the name empty unnoticed.
  text.replace(text.find(from), from.size(), "enterprise_name = \"Mi negocio\"");
  return text;
}

using Store = StoreTest;

TEST_F(Store, FirstStartCreatesTheFolderAndWritesAFreshRecordWithADeviceId) {
  ASSERT_FALSE(fs::exists(dir()));
  load_config();

  const Config c = config_snapshot();
  ASSERT_TRUE(c.device_id);
  EXPECT_TRUE(util::is_uuid(*c.device_id));
  EXPECT_EQ(c.device_id->size(), 36U);
  Config expected;
  // The id is generated, so it is copied from the snapshot; every other field must equal a
  // default-constructed Config.
  expected.device_id = c.device_id;
  EXPECT_EQ(c, expected);
  EXPECT_EQ(read_file(), *config_to_toml(expected));
  EXPECT_EQ(mode_of(file()), 0600U);
  EXPECT_FALSE(fs::exists(tmp_file()));
  EXPECT_TRUE(kept_aside(dir()).empty());  // the empty first-start file is simply replaced
  EXPECT_TRUE(error_lines().empty());

  // "get_config" right after start-up.
  const auto reply = get_config();
  EXPECT_EQ(reply.at("device_id"), *c.device_id);
  EXPECT_EQ(reply.at("enterprise_name"), "");
  EXPECT_TRUE(reply.at("business_id").is_null());

  // A second start reads the same identity back and writes nothing.
  testing::reset_config();
  // The hook runs just before a save's rename, so a count of zero shows that this load did not
  // replace config.toml.
  int saves = 0;
  testing::set_before_rename_hook([&](const fs::path&) { ++saves; });
  load_config();
  EXPECT_EQ(config_snapshot().device_id, c.device_id);
  EXPECT_EQ(saves, 0);
}

TEST_F(Store, AnEmptyDeviceIdIsReplacedAndSaved) {
  load(std::string(kRequired) + "device_id = \"\"\nenterprise_name_x = 1\n");
  // An empty string counts as no identity, so the load must generate a UUID. Parsing the file
  // again shows that the new id was saved too, or the next start would generate a different one.
  const auto id = config_snapshot().device_id;
  ASSERT_TRUE(id && util::is_uuid(*id));
  EXPECT_EQ(config_from_toml(read_file())->device_id, id);
}

// An unreadable file is passed over in silence, but it still holds the
// device identity and the cursors: it is kept aside before the fresh
// record is written.
TEST_F(Store, AnUnreadableFileIsKeptAsideAndAFreshRecordWritten) {
  // The texts fail in different ways: TOML syntax, a value's type, required keys, encoding. Two of
  // them carry "keep-me", which is no UUID, so the is_uuid check below also proves that nothing is
  // salvaged from a bad file into the fresh record.
  const std::string bad_files[] = {
      "this is not toml",
      std::string(kRequired) + "device_id = \"keep-me\"\nlast_seq = \"5\"\n",  // wrong kind
      std::string("device_id = \"keep-me\"\nsync_seq = 77\n"),                // required keys missing
      std::string(kRequired) + "enterprise_name_2 = \"\xff\xfe\"\n",          // not UTF-8
  };
  for (const auto& bad : bad_files) {
    SCOPED_TRACE(bad);
    testing::reset_config();
    // All rounds share one folder, so copies kept by the previous round are removed first;
    // otherwise the count of one below would fail from the second round on.
    for (const auto& p : kept_aside(dir())) fs::remove(p);
    load(bad);

    const auto aside = kept_aside(dir());
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(read_file(aside[0]), bad);
    const std::string name = aside[0].filename().string();
    // The suffix is a time stamp that differs on each run, so only the length of the name is
    // compared with a sample.
    EXPECT_EQ(name.size(), std::string("config.toml.unreadable-20250307T101500Z").size()) << name;

    const Config c = config_snapshot();
    ASSERT_TRUE(c.device_id && util::is_uuid(*c.device_id));
    Config expected;
    expected.device_id = c.device_id;
    EXPECT_EQ(c, expected);
    EXPECT_EQ(read_file(), *config_to_toml(expected));
    EXPECT_TRUE(lines_.empty());
  }
}

TEST_F(Store, LoadFilesTheFlatCursorOfOlderFilesUnderTheOpenBusiness) {
  // The cursor stands only in top-level keys here. With b1 open, last_sync "t0" and sync_seq 500
  // become the entry for b1, and having a cursor makes that entry bootstrapped although the file
  // never says so.
  load(std::string(kRequired) + "device_id = \"d\"\nlast_sync = \"t0\"\nsync_seq = 500\nbusiness_id = \"b1\"\n");
  const Config c = config_snapshot();
  EXPECT_EQ(c.business_sync_cursors.at("b1"),
            (BusinessSyncCursor{.last_sync = "t0", .sync_seq = 500, .bootstrapped = true}));
  EXPECT_EQ(c.bootstrapped, true);  // taken back from the new entry
  EXPECT_EQ(c.sync_seq, 500);
  // The converted record must be on disk as well, not just in memory.
  EXPECT_EQ(*config_from_toml(read_file()), c);
}

TEST_F(Store, LoadMarksBusinessesWithACursorAsBootstrapped) {
  // The mark is inferred only where it is absent and a position exists: b2 has last_seq 10 and
  // becomes true, b3 has only a rewind flag and stays unset, and b4 keeps its explicit false
  // despite sync_seq 3.
  load(std::string(kRequired) +
       "device_id = \"d\"\n"
       "[business_sync_cursors.b2]\nlast_seq = 10\n"
       "[business_sync_cursors.b3]\nseq_rewind_done = true\n"
       "[business_sync_cursors.b4]\nsync_seq = 3\nbootstrapped = false\n");
  const Config c = config_snapshot();
  EXPECT_EQ(c.business_sync_cursors.at("b2").bootstrapped, true);
  EXPECT_EQ(c.business_sync_cursors.at("b3").bootstrapped, std::nullopt);
  EXPECT_EQ(c.business_sync_cursors.at("b4").bootstrapped, false);
  EXPECT_EQ(config_from_toml(read_file())->business_sync_cursors.at("b2").bootstrapped, true);
}

TEST_F(Store, LoadStoresTheOpenBusinessIdentityAndFlagsItWhenOthersAreKnown) {
  const std::string identity = "device_id = \"d\"\nbusiness_id = \"b1\"\nlast_reconcile_day = \"2025-03-07\"\n";
  const std::string named = replaced_name(std::string(kRequired));
  // The cursor of b0 makes a second business known, so the flat name and reconcile day might
  // belong to either. They are still stored under b1, but b1 is listed for verification.
  load(named + identity + "[business_sync_cursors.b0]\nsync_seq = 1\n");
  Config c = config_snapshot();
  EXPECT_EQ(c.identities_to_verify, std::vector<std::string>{"b1"});
  EXPECT_EQ(c.business_identities.at("b1"),
            (BusinessIdentity{.enterprise_name = "Mi negocio", .last_reconcile_day = "2025-03-07"}));
  EXPECT_EQ(c.enterprise_name, "Mi negocio");

  // The same flat keys without b0 leave no doubt about their owner, so the identity is stored and
  // nothing is listed.
  testing::reset_config();
  load(named + identity);
  c = config_snapshot();
  EXPECT_TRUE(c.identities_to_verify.empty());
  EXPECT_EQ(c.business_identities.at("b1").enterprise_name, "Mi negocio");
}

TEST_F(Store, LoadTakesBackTheBootstrappedMarkOnlyWhenTheFlatOneIsNone) {
  // There is no flat mark in this text, so the false in b1's entry is copied up. In the second
  // text the flat true is present and wins over the same entry.
  load(std::string(kRequired) + "device_id = \"d\"\nbusiness_id = \"b1\"\n[business_sync_cursors.b1]\nbootstrapped = false\n");
  EXPECT_EQ(config_snapshot().bootstrapped, false);

  testing::reset_config();
  load(std::string(kRequired) + "device_id = \"d\"\nbusiness_id = \"b1\"\nbootstrapped = true\n"
                                "[business_sync_cursors.b1]\nbootstrapped = false\n");
  EXPECT_EQ(config_snapshot().bootstrapped, true);
}

TEST_F(Store, SaveWritesTheTemporaryFileFirstAndOwnerOnly) {
  load_config();
  const std::string before = read_file();
  // Loosening the mode first makes the final 0600 meaningful: it must come from the save, not from
  // the mode the file had before.
  fs::permissions(file(), fs::perms(0644));

  std::string tmp_seen, file_seen;
  unsigned tmp_mode = 0;
  // At this point the temporary file must be complete and already private, while config.toml still
  // has its old text.
  testing::set_before_rename_hook([&](const fs::path& tmp) {
    tmp_seen = read_file(tmp);
    tmp_mode = mode_of(tmp);
    file_seen = read_file();  // a crash here leaves this
  });
  update_config([](Config& c) {
    c.printer_name = "Caja";
    return true;
  });

  EXPECT_EQ(file_seen, before);
  EXPECT_NE(tmp_seen.find("printer_name = \"Caja\"\n"), std::string::npos);
  EXPECT_EQ(tmp_mode, 0600U);
  // The final file equals what the hook saw, so the rename is the last step and nothing is written
  // after it.
  EXPECT_EQ(read_file(), tmp_seen);
  EXPECT_EQ(mode_of(file()), 0600U);
  EXPECT_FALSE(fs::exists(tmp_file()));
}

TEST_F(Store, AFailedWriteOfTheTemporaryFileLeavesConfigTomlAndKeepsTheChange) {
  load_config();
  const std::string before = read_file();
  fs::create_directory(tmp_file());  // cannot be opened as a file
  update_config([](Config& c) {
    c.printer_name = "Caja";
    return true;
  });
  ASSERT_EQ(error_lines().size(), 1U);
  EXPECT_EQ(error_lines()[0], util::log::render(util::log::Color::Red, "No se pudo escribir config.toml.tmp: Is a directory"));
  // The file stays as it was, but the change is not rolled back in memory: get_config already
  // answers "Caja" while config.toml lags behind.
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(get_config().at("printer_name"), "Caja");

  // The next successful save writes the whole record.
  fs::remove(tmp_file());
  update_config([](Config& c) {
    // g++ 12, inlining std::string's assignment under -O3, sees a copy of more
    // than PTRDIFF_MAX bytes (or an overlapping one, depending on what else the
    // unity batch inlines) in this assignment of a one-character literal: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    c.pin = "1";
#pragma GCC diagnostic pop
    return true;
  });
  const auto saved = config_from_toml(read_file());
  ASSERT_TRUE(saved);
  // This update set only the pin; the printer name comes from the earlier update whose save
  // failed.
  EXPECT_EQ(saved->printer_name, "Caja");
  EXPECT_EQ(saved->pin, "1");
}

TEST_F(Store, AFailedRenameLeavesTheNewTextInTheTemporaryFile) {
  load_config();
  fs::remove(file());
  fs::create_directories(file() / "occupied");  // rename onto a non-empty folder fails
  update_config([](Config& c) {
    c.printer_name = "Caja";
    return true;
  });
  ASSERT_EQ(error_lines().size(), 1U);
  // Only the fixed prefix is compared, since the reason after it depends on the error the system
  // reports.
  EXPECT_NE(error_lines()[0].find("No se pudo reemplazar config.toml: "), std::string::npos);
  EXPECT_NE(read_file(tmp_file()).find("printer_name = \"Caja\""), std::string::npos);
}

// The byte 0xFF is never valid UTF-8, so turning the record into TOML fails. That happens before
// the temporary file is opened, which is why neither file shows a trace.
TEST_F(Store, ARecordThatCannotBeWrittenTouchesNoFile) {
  load_config();
  const std::string before = read_file();
  update_config([](Config& c) {
    // g++ 12, inlining std::string's assignment under -O3, sees a copy of more
    // than PTRDIFF_MAX bytes (or an overlapping one, depending on what else the
    // unity batch inlines) in this assignment of a one-byte literal: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    c.enterprise_name = "\xff";
#pragma GCC diagnostic pop
    return true;
  });
  ASSERT_EQ(error_lines().size(), 1U);
  EXPECT_NE(error_lines()[0].find("Error serializando config: "), std::string::npos);
  EXPECT_EQ(read_file(), before);
  EXPECT_FALSE(fs::exists(tmp_file()));
}

// Works on a bare Config, without the store. With no business open the call does nothing. With B1
// open it replaces the whole entry instead of merging: the old last_seq 1 disappears because the
// flat last_seq is unset, and only sync_seq 4 remains.
TEST(ConfigRecord, StoreBusinessCursorNeedsAnOpenBusiness) {
  Config c;
  c.sync_seq = 4;
  c.store_business_cursor();
  EXPECT_TRUE(c.business_sync_cursors.empty());
  c.business_id = "B1";
  c.business_sync_cursors["B1"] = BusinessSyncCursor{.last_seq = 1};
  c.store_business_cursor();
  EXPECT_EQ(c.business_sync_cursors.at("B1"), BusinessSyncCursor{.sync_seq = 4});
}

TEST_F(Store, SnapshotsAreIndependentCopies) {
  load_config();
  // Changes both a nested map and a plain string, so a copy sharing either with the store would
  // show up in the next snapshot.
  Config copy = config_snapshot();
  copy.business_identities["x"] = {};
  copy.pin = "9";
  EXPECT_TRUE(config_snapshot().business_identities.empty());
  EXPECT_EQ(config_snapshot().pin, "");
}

TEST_F(Store, ConcurrentChangesAreAllKeptAndTheFileShowsTheLast) {
  load_config();
  std::vector<std::thread> threads;
  // Four threads of 20 updates give 80 entries, and t * 100 + i keeps them distinct. A lost
  // read-modify-write would leave fewer than 80, and saves finishing out of order could leave a
  // file older than the record.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        update_config([&](Config& c) {
          c.invoicing_businesses.push_back(std::to_string(t * 100 + i));
          return true;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  const Config c = config_snapshot();
  EXPECT_EQ(c.invoicing_businesses.size(), 80U);
  EXPECT_EQ(*config_from_toml(read_file()), c);
}

TEST_F(Store, AnUnsavedChangeWaitsForTheNextSaveOfAnyKind) {
  load_config();
  update_config_unsaved([](Config& c) {
    c.last_seq = 41;
    return true;
  });
  EXPECT_EQ(config_snapshot().last_seq, 41);
  // The change is visible in memory at once, while the file still has no last_seq.
  EXPECT_EQ(config_from_toml(read_file())->last_seq, std::nullopt);

  // A change that reports nothing changed leaves nothing to save.
  update_config_unsaved([](Config&) { return false; });
  // The false result just above must not cancel the pending 41, so this save still writes it.
  save_unsaved_changes();
  EXPECT_EQ(config_from_toml(read_file())->last_seq, 41);

  // Another operation's save writes the unsaved change with its own.
  update_config_unsaved([](Config& c) {
    c.last_seq = 42;
    return true;
  });
  update_config([](Config& c) {
    c.pin = "1234";
    return true;
  });
  const Config written = *config_from_toml(read_file());
  EXPECT_EQ(written.last_seq, 42);
  EXPECT_EQ(written.pin, "1234");

  // Nothing left unsaved: the file is not written again.
  fs::remove(file());
  // Any write would bring the removed file back, so its absence shows that update_config also
  // settled the pending change.
  save_unsaved_changes();
  EXPECT_FALSE(fs::exists(file()));
}

TEST(ConfigStoreDeathTest, CreationNeedsTheAppHandle) {
  // The threadsafe style runs the test binary again for the child process, so the statement does
  // not depend on threads left in this one. The resets inside it happen in the child and leave
  // this process's globals alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        shell::testing::reset_globals();
        testing::reset_config();
        (void)config_snapshot();
      },
      "App handle not set");
}

}  // namespace
}  // namespace belmo::config::test
