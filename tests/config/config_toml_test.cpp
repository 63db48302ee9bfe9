/*
 * Fixes the text formats of the settings record: TOML, written and read back, and JSON, only
 * written. The writer's layout is compared character by character, and round trips show that
 * reading restores an equal record. The reader is strict about required keys and value types,
 * where one fault rejects the whole document, but it skips keys it does not know. The tests pass
 * texts and records directly and use neither the store nor its file.
 */
#include "config/config_json.hpp"
#include "config/config_toml.hpp"
#include "config/toml_writer.hpp"
#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace belmo::config::test {
namespace {

// Plain top-level keys in `extra` must come before its first table header, since TOML assigns
// every key after a header to that table.
std::string with(std::string_view extra) { return std::string(kRequired) + std::string(extra); }

// Changes the first match only. `from` must occur in the text: otherwise find gives npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ConfigToml, FreshRecordWithDeviceIdHasTheExactLayout) {
  Config c;
  c.device_id = "0b7c9e4a-1f2d-4c3b-9a8e-7d6f5e4c3b2a";
  auto text = config_to_toml(c);
  ASSERT_TRUE(text) << text.error();
  // TOML has no null, so unset values are left out altogether, while empty lists and empty maps
  // are still written.
  EXPECT_EQ(*text,
            "enterprise_name = \"\"\n"
            "enterprise_address = \"\"\n"
            "enterprise_phone = \"\"\n"
            "enterprise_nit = \"\"\n"
            "printer_name = \"\"\n"
            "kitchen_printer_name = \"\"\n"
            "pin = \"\"\n"
            "order_product = \"\"\n"
            "device_id = \"0b7c9e4a-1f2d-4c3b-9a8e-7d6f5e4c3b2a\"\n"
            "identities_to_verify = []\n"
            "invoicing_businesses = []\n"
            "\n"
            "[business_sync_cursors]\n"
            "\n"
            "[business_identities]\n");

  // JSON keeps every key and gives null for an unset value. Comparing the dumped text also fixes
  // the order of the keys.
  EXPECT_EQ(config_to_json(c),
            R"({"enterprise_name":"","enterprise_address":"","enterprise_phone":"","enterprise_nit":"",)"
            R"("printer_name":"","kitchen_printer_name":"","pin":"","order_product":"","last_sync":null,)"
            R"("ticket":null,"device_id":"0b7c9e4a-1f2d-4c3b-9a8e-7d6f5e4c3b2a","last_reconcile_day":null,)"
            R"("last_seq":null,"sync_seq":null,"bootstrapped":null,"seq_rewind_done":null,)"
            R"("seq_rewind_ceiling":null,"seq_rewind_retry":null,"resync_prune_pending":null,)"
            R"("business_id":null,"business_sync_cursors":{},"business_identities":{},)"
            R"("identities_to_verify":[],"last_server_time":null,"server_time_offset_ms":null,)"
            R"("invoicing_businesses":[],"bootstrap_backoff":null})");
}

// One entry per map, so the whole document is fixed: every plain key in
// declaration order, the multi-line list, then the tables in their order.
TEST(ConfigToml, FullRecordLayout) {
  Config c;
  c.enterprise_name = "Tienda \"A\"";
  c.enterprise_address = "Calle 1\\2";
  c.enterprise_phone = "555";
  c.enterprise_nit = "900.1";
  c.printer_name = "Caja";
  c.kitchen_printer_name = "Cocina";
  c.pin = "1234";
  c.order_product = "name";
  c.last_sync = "2025-03-07T10:00:00+00:00";
  // In declaration order the ticket follows last_sync, but it is written as a table after all
  // plain keys; earlier, its header would swallow the keys behind it.
  c.ticket = TicketConfig{.print_delivery_default = true};
  c.device_id = "d";
  c.last_reconcile_day = "2025-03-07";
  c.last_seq = 10;
  c.sync_seq = 12;
  c.bootstrapped = true;
  c.seq_rewind_done = false;
  c.seq_rewind_ceiling = 5000;
  c.seq_rewind_retry = false;
  c.resync_prune_pending = true;
  c.business_id = "b1";
  // sync_seq stays unset here, so the cursor's table below has no line for it.
  c.business_sync_cursors["b1"] = BusinessSyncCursor{.last_seq = 10, .bootstrapped = false};
  // The space in this id forces quotes in the table header; "b1" above needs none.
  c.business_identities["tienda central"] = BusinessIdentity{.enterprise_name = "T", .pin = "9"};
  c.identities_to_verify = {"b1"};
  c.last_server_time = "2025-03-07T10:00:01+00:00";
  c.server_time_offset_ms = -1500;
  // Two elements are written one per line with a comma after the last, whereas the single element
  // of identities_to_verify stays on one line.
  c.invoicing_businesses = {"b1", "b2"};
  c.bootstrap_backoff =
      BootstrapBackoff{.business_id = "b1", .failures = 2, .next_attempt_at = "2025-03-07T10:05:00+00:00", .last_error = "x"};

  auto text = config_to_toml(c);
  ASSERT_TRUE(text) << text.error();
  // The ticket and back-off tables use camel-case keys such as businessId, while the other keys
  // use underscores. The reader expects the same spelling, so changing it on one side would break
  // the round trip.
  EXPECT_EQ(*text,
            "enterprise_name = \"Tienda \\\"A\\\"\"\n"
            "enterprise_address = \"Calle 1\\\\2\"\n"
            "enterprise_phone = \"555\"\n"
            "enterprise_nit = \"900.1\"\n"
            "printer_name = \"Caja\"\n"
            "kitchen_printer_name = \"Cocina\"\n"
            "pin = \"1234\"\n"
            "order_product = \"name\"\n"
            "last_sync = \"2025-03-07T10:00:00+00:00\"\n"
            "device_id = \"d\"\n"
            "last_reconcile_day = \"2025-03-07\"\n"
            "last_seq = 10\n"
            "sync_seq = 12\n"
            "bootstrapped = true\n"
            "seq_rewind_done = false\n"
            "seq_rewind_ceiling = 5000\n"
            "seq_rewind_retry = false\n"
            "resync_prune_pending = true\n"
            "business_id = \"b1\"\n"
            "identities_to_verify = [\"b1\"]\n"
            "last_server_time = \"2025-03-07T10:00:01+00:00\"\n"
            "server_time_offset_ms = -1500\n"
            "invoicing_businesses = [\n"
            "    \"b1\",\n"
            "    \"b2\",\n"
            "]\n"
            "\n"
            "[ticket]\n"
            "printDeliveryDefault = true\n"
            "\n"
            "[business_sync_cursors.b1]\n"
            "last_seq = 10\n"
            "bootstrapped = false\n"
            "\n"
            "[business_identities.\"tienda central\"]\n"
            "enterprise_name = \"T\"\n"
            "enterprise_address = \"\"\n"
            "enterprise_phone = \"\"\n"
            "enterprise_nit = \"\"\n"
            "pin = \"9\"\n"
            "\n"
            "[bootstrap_backoff]\n"
            "businessId = \"b1\"\n"
            "failures = 2\n"
            "nextAttemptAt = \"2025-03-07T10:05:00+00:00\"\n"
            "lastError = \"x\"\n");

  // Reading the fixed text back must give an equal record, so a value that was written but not
  // read shows up here.
  auto back = config_from_toml(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigToml, RoundTripKeepsAwkwardTextsIdsAndExtremes) {
  Config c;
  // The 33 counts every escape as one byte, from the "t" of "tab" to \x7f. The null byte is added
  // as a string of its own, because converting a plain literal would stop at the first null.
  c.enterprise_name = std::string("tab\there \"q\" back\\slash\nline\r\b\f\x01\x7f", 33) + std::string(1, '\0') + "ñandú €";
  c.pin = "'single'";
  c.device_id = "";  // present and empty stays present
  // The two ends of the signed 64-bit range must pass through without rounding or overflow.
  c.last_seq = std::numeric_limits<std::int64_t>::min();
  c.sync_seq = std::numeric_limits<std::int64_t>::max();
  c.server_time_offset_ms = -7;
  // "b1" and "B1" must stay two entries. "a.b" has to be quoted, or the header would mean a table
  // b inside a table a. The empty id is a valid key as well.
  for (const char* id : {"b1", "B1", "a.b", "with space", "", "x\"y", "ü", "_default"}) {
    c.business_sync_cursors[id] = BusinessSyncCursor{.sync_seq = 1};
    c.business_identities[id] = BusinessIdentity{.enterprise_nit = id};
  }
  // A cursor with nothing set still has an entry, so the writer has to give it a header with no
  // keys or the id would vanish.
  c.business_sync_cursors["empty"] = BusinessSyncCursor{};
  // The repeated element must survive: neither direction removes duplicates from a list.
  c.identities_to_verify = {"a", "a"};
  c.invoicing_businesses = {"one"};
  // 4294967295 is the largest unsigned 32-bit value, and "soon" shows that the time is kept as
  // text without being parsed.
  c.bootstrap_backoff = BootstrapBackoff{.business_id = "b", .failures = 4294967295U, .next_attempt_at = "soon"};

  auto text = config_to_toml(c);
  ASSERT_TRUE(text) << text.error();
  auto back = config_from_toml(*text);
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(*back, c);
}

TEST(ConfigToml, WriterRefusesTextsThatAreNotUtf8) {
  Config c;
  // The byte 0xff never occurs in UTF-8, and TOML documents must be UTF-8, so the writer gives an
  // error instead of a file that could not be read.
  c.enterprise_name = "\xff";
  EXPECT_FALSE(config_to_toml(c));
  Config k;
  // 0xc3 opens a two-byte sequence that never ends here; map keys are checked just as values are.
  k.business_identities["\xc3"] = {};
  EXPECT_FALSE(config_to_toml(k));
}

TEST(ConfigToml, KeysAreBareOnlyForAsciiWordCharacters) {
  EXPECT_EQ(TomlWriter::key_text("Ab-9_z"), "Ab-9_z");
  EXPECT_EQ(TomlWriter::key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(TomlWriter::key_text(""), "\"\"");
  // A letter outside ASCII is quoted too, since bare keys allow only ASCII letters, digits,
  // hyphens and underscores.
  EXPECT_EQ(TomlWriter::key_text("ñ"), "\"ñ\"");
}

// One unreadable document with the error it must give. The document is an owned string because
// most are built on the spot by with() or replaced().
struct Rejected {
  const char* name;
  std::string document;
  const char* error_part;  // a part of the error text
};

TEST(ConfigToml, StrictReadingRejectsTheWholeFile) {
  // No value is converted to fit: 5.0 is not taken as an integer, nor "true" as a boolean. The
  // failure counts -1 and 4294967296 lie just outside the unsigned 32-bit range, one at each end.
  // For the last two entries any message that mentions a line will do.
  const Rejected cases[] = {
      {"empty document", "", "missing field `enterprise_name`"},
      {"missing order_product", replaced(kRequired, "order_product = \"\"\n", ""), "missing field `order_product`"},
      {"pin as a number", replaced(kRequired, "pin = \"\"", "pin = 1234"), "`pin`"},
      {"quoted integer", with("last_seq = \"5\"\n"), "expected an integer for key `last_seq`"},
      {"float integer", with("last_seq = 5.0\n"), "`last_seq`"},
      {"quoted boolean", with("bootstrapped = \"true\"\n"), "expected a boolean"},
      {"date-time as text", with("last_sync = 2025-03-07T10:00:00Z\n"), "date-time"},
      {"number as text", with("device_id = 5\n"), "`device_id`"},
      {"scalar ticket", with("ticket = true\n"), "expected a table for key `ticket`"},
      {"empty ticket table", with("[ticket]\n"), "missing field `printDeliveryDefault`"},
      {"ticket as integer flag", with("ticket = { printDeliveryDefault = 1 }\n"), "printDeliveryDefault"},
      {"back-off lacking lastError",
       with("[bootstrap_backoff]\nbusinessId = \"b\"\nfailures = 1\nnextAttemptAt = \"t\"\n"), "missing field `lastError`"},
      {"back-off lacking businessId", with("[bootstrap_backoff]\nfailures = 1\nnextAttemptAt = \"t\"\nlastError = \"e\"\n"),
       "missing field `businessId`"},
      {"negative failures", with("[bootstrap_backoff]\nbusinessId = \"b\"\nfailures = -1\nnextAttemptAt = \"t\"\nlastError = \"e\"\n"),
       "u32"},
      {"failures too large",
       with("[bootstrap_backoff]\nbusinessId = \"b\"\nfailures = 4294967296\nnextAttemptAt = \"t\"\nlastError = \"e\"\n"), "u32"},
      {"unquoted nextAttemptAt",
       with("[bootstrap_backoff]\nbusinessId = \"b\"\nfailures = 1\nnextAttemptAt = 2025-03-07T10:00:00Z\nlastError = \"e\"\n"),
       "nextAttemptAt"},
      {"float in a cursor", with("[business_sync_cursors.b1]\nlast_seq = 5.0\n"), "last_seq"},
      {"string bool in a cursor", with("[business_sync_cursors.b1]\nbootstrapped = \"true\"\n"), "bootstrapped"},
      {"scalar cursor entry", with("business_sync_cursors = { b1 = 5 }\n"), "business_sync_cursors.b1"},
      {"scalar map", with("business_identities = 3\n"), "business_identities"},
      {"number in identity", with("[business_identities.b1]\npin = 1\n"), "pin"},
      {"non-string list element", with("identities_to_verify = [\"a\", 1]\n"), "identities_to_verify"},
      {"string in place of a list", with("invoicing_businesses = \"a\"\n"), "invoicing_businesses"},
      {"syntax error", with("last_seq = \n"), "line"},
      {"duplicate key", with("last_seq = 1\nlast_seq = 2\n"), "line"},
  };
  for (const auto& c : cases) {
    auto read = config_from_toml(c.document);
    // Has to stop the test here, as a document that was accepted carries no error for the next
    // line to read.
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.name << ": " << read.error();
  }
}

TEST(ConfigToml, ReadingToleratesWhatItShould) {
  // Only the required texts: nothing else set.
  auto minimal = config_from_toml(kRequired);
  // The required keys are all empty texts, which is what a default record holds, so the two must
  // be equal.
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, Config{});

  // Unknown keys of any kind are skipped; records may be inline tables and
  // carry unknown keys; an empty cursor table is a cursor of nothing.
  auto read = config_from_toml(with(
      "last_seq = -42\n"
      "Last_Seq = \"not ours\"\n"
      "mystery = [1, 2.5, { a = 1 }]\n"
      "when = 2025-03-07T10:00:00Z\n"
      "ticket = { printDeliveryDefault = false, colour = \"red\" }\n"
      "[business_sync_cursors.empty]\n"
      "[business_identities.b1]\n"
      "pin = \"7\"\n"
      "[bootstrap_backoff]\n"
      "businessId = \"b1\"\nfailures = 4294967295\nnextAttemptAt = \"2025-03-07T10:00:00Z\"\nlastError = \"\"\nextra = 1\n"
      "[other.table]\nx = 1\n"));
  ASSERT_TRUE(read) << read.error();
  // Keys are matched with their case: "Last_Seq" is just an unknown key, so its text value neither
  // replaces -42 nor counts as a wrong type.
  EXPECT_EQ(read->last_seq, -42);
  EXPECT_EQ(read->ticket, TicketConfig{.print_delivery_default = false});
  EXPECT_EQ(read->business_sync_cursors.at("empty"), BusinessSyncCursor{});
  // Only the pin was given. Inside an identity missing texts become empty, whereas at the top
  // level a missing one rejects the document.
  EXPECT_EQ(read->business_identities.at("b1"), BusinessIdentity{.pin = "7"});
  EXPECT_EQ(read->bootstrap_backoff->failures, 4294967295U);
  EXPECT_EQ(read->bootstrap_backoff->next_attempt_at, "2025-03-07T10:00:00Z");

  // The unknown keys do not survive a write.
  auto text = config_to_toml(*read);
  ASSERT_TRUE(text);
  // The record has no place for keys it does not know, so loading and then saving drops them.
  EXPECT_EQ(text->find("mystery"), std::string::npos);
  EXPECT_EQ(text->find("colour"), std::string::npos);
  // The table without keys is written again, so a cursor of nothing lasts through any number of
  // saves.
  EXPECT_NE(text->find("\n[business_sync_cursors.empty]\n"), std::string::npos);

  // A table header and an inline table read the same.
  auto as_table = config_from_toml(with("[ticket]\nprintDeliveryDefault = true\n"));
  auto as_inline = config_from_toml(with("ticket = { printDeliveryDefault = true }\n"));
  ASSERT_TRUE(as_table && as_inline);
  EXPECT_EQ(*as_table, *as_inline);
}

TEST(ConfigToml, CursorKeysAreWrittenInDeclarationOrder) {
  // The two keys come in reverse order here; the text below has last_seq first, so the order
  // follows the record and not the document read.
  auto read = config_from_toml(with("[business_sync_cursors.b1]\nbootstrapped = false\nlast_seq = 120\n"));
  ASSERT_TRUE(read) << read.error();
  auto text = config_to_toml(*read);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[business_sync_cursors.b1]\nlast_seq = 120\nbootstrapped = false\n\n[business_identities]\n"),
            std::string::npos)
      << *text;
}

TEST(ConfigJson, NestedRecordsWriteEveryKeyWithNulls) {
  EXPECT_EQ(to_json(BusinessSyncCursor{}).dump(),
            R"({"last_sync":null,"last_seq":null,"sync_seq":null,"bootstrapped":null,"seq_rewind_done":null,)"
            R"("seq_rewind_ceiling":null,"seq_rewind_retry":null,"resync_prune_pending":null})");
  // Only last_reconcile_day can be null in an identity; the five texts are plain strings and show
  // as "" when not filled in.
  EXPECT_EQ(to_json(BusinessIdentity{.pin = "1"}).dump(),
            R"({"enterprise_name":"","enterprise_address":"","enterprise_phone":"","enterprise_nit":"","pin":"1",)"
            R"("last_reconcile_day":null})");
  EXPECT_EQ(to_json(TicketConfig{.print_delivery_default = true}).dump(), R"({"printDeliveryDefault":true})");
  EXPECT_EQ(to_json(BootstrapBackoff{.business_id = "b", .failures = 3, .next_attempt_at = "t", .last_error = "e"}).dump(),
            R"({"businessId":"b","failures":3,"nextAttemptAt":"t","lastError":"e"})");

  Config c;
  c.business_sync_cursors["a.b"] = BusinessSyncCursor{.sync_seq = 5};
  c.sync_seq = std::nullopt;
  const auto j = to_json(c);
  // The 27 counts every top-level key, set or not, so adding a field to the JSON form means
  // changing this number and the exact text expected for the fresh record.
  EXPECT_EQ(j.size(), 27U);
  EXPECT_TRUE(j.at("sync_seq").is_null());
  // The id "a.b" is one key of the object and is not split at the dot into nested ones.
  EXPECT_EQ(j.at("business_sync_cursors").at("a.b").at("sync_seq"), 5);
}

}  // namespace
}  // namespace belmo::config::test
