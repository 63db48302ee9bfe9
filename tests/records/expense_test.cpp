/*
 * Checks expense records on their way in and out: arguments for creating and updating, stored
 * expenses and lists, server replies, paged responses, amount rows and totals per category.
 * Readers are fed parsed values or raw text, and writers are compared with complete JSON strings.
 * Amounts are 64-bit integers while quantities and unit costs are floating point, which is behind
 * many of the error cases. Amount rows are decoded by column name, and the totals group such rows
 * by category and order the groups by their sums.
 */
#include "records/expense.hpp"
#include "records/expense_totals.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

using Json = nlohmann::json;

// Points at literals only; the table whose inputs are assembled at run time uses pairs of
// std::string instead.
struct ExpenseCase {
  const char* input;
  const char* expected;
};

// The closing brace is absent so that `expense_with` can append members; by itself this is not
// valid JSON. It is 113 characters long, and the column numbers expected for duplicate keys depend
// on that length.
constexpr const char* kExpense =
    R"({"id":"e1","amount":-5,"date":"2025-03-01","category":"rent","source":"manual","createdAt":"2025-03-01T10:00:00Z")";

// `members` must be empty or begin with a comma. Appended keys come last, so repeating a key of
// the base text produces a duplicate.
std::string expense_with(const std::string& members) { return std::string(kExpense) + members + "}"; }

// The amount rows mark the limits of a signed 64-bit integer. 9223372036854775807 is the largest
// accepted; one more is still an integer but out of range; 18446744073709551616 exceeds even
// unsigned 64 bits, so the JSON parser delivers a floating-point number. Fractions and exponents
// are refused for their kind, not their value, hence `1.5e3` fails although it equals 1500.
// `inventoryEntries` may be absent, but null is refused because the default stands in for a
// missing key only.
TEST(ExpenseCreateReader, ArgumentsAndTheirErrors) {
  for (const ExpenseCase& c : std::initializer_list<ExpenseCase>{
           {R"({"amount":15000,"date":"2025-03-01","category":"rent"})", "ok"},
           {R"({})", "missing field `amount`"},
           {R"({"amount":1,"category":"rent"})", "missing field `date`"},
           {R"({"amount":1,"date":"d"})", "missing field `category`"},
           {R"({"amount":-2500,"date":"d","category":"c"})", "ok"},
           {R"({"amount":9223372036854775807,"date":"d","category":"c"})", "ok"},
           {R"({"amount":9223372036854775808,"date":"d","category":"c"})",
            "invalid value: integer `9223372036854775808`, expected i64"},
           {R"({"amount":18446744073709551616,"date":"d","category":"c"})",
            "invalid type: floating point `18446744073709552000.0`, expected i64"},
           {R"({"amount":1500.5,"date":"d","category":"c"})", "invalid type: floating point `1500.5`, expected i64"},
           {R"({"amount":1.5e3,"date":"d","category":"c"})", "invalid type: floating point `1500.0`, expected i64"},
           {R"({"amount":"15","date":"d","category":"c"})", "invalid type: string \"15\", expected i64"},
           {R"({"amount":null,"date":"d","category":"c"})", "invalid type: null, expected i64"},
           // A wrong kind is reported before a missing key.
           {R"({"date":5})", "invalid type: integer `5`, expected a string"},
           {R"({"amount":1,"date":"d","category":"c","paymentMethod":0})", "invalid type: integer `0`, expected a string"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":null})", "invalid type: null, expected a sequence"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":{}})", "invalid type: map, expected a sequence"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[]})", "ok"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[["i1",2,null]]})", "ok"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[["i1",2]]})",
            "invalid length 2, expected struct InventoryEntryInput with 3 elements"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[5]})",
            "invalid type: integer `5`, expected struct InventoryEntryInput"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[{"ingredientId":"i","quantity":"3"}]})",
            "invalid type: string \"3\", expected f64"},
           {R"({"amount":1,"date":"d","category":"c","inventoryEntries":[{"ingredientId":"i"},{"quantity":1}]})",
            "missing field `quantity`"},
           // Array form: the entries may be left off the end.
           {R"([null,1000,"d","c",null,null,null])", "ok"},
           {R"([null,1000,"d","c",null,null,null,[]])", "ok"},
           {R"([null,1000,"d","c",null,null,null,[],null])", "invalid length 9, expected fewer elements in array"},
           {R"([null,1000,"d","c",null,null])", "invalid length 6, expected struct ExpenseCreate with 8 elements"},
           {R"(null)", "invalid type: null, expected struct ExpenseCreate"},
           {R"("x")", "invalid type: string \"x\", expected struct ExpenseCreate"},
       })
    EXPECT_EQ(test::from_value<ExpenseCreate>(c.input), c.expected) << c.input;
}

TEST(ExpenseCreateReader, EntriesAndDefaults) {
  // The unknown key `x` holds a nested array and is skipped as a whole.
  auto plain = json::deserialize_from_value<ExpenseCreate>(
                   Json::parse(R"({"amount":15000,"date":"2025-03-01","category":"rent","x":[{}]})"))
                   .value();
  EXPECT_EQ(plain.amount, 15000);
  EXPECT_FALSE(plain.id || plain.payment_method || plain.supplier_id || plain.note);
  EXPECT_TRUE(plain.inventory_entries.empty());

  // Entries in array form and in object form may stand side by side in one list.
  auto bought = json::deserialize_from_value<ExpenseCreate>(
                    Json::parse(R"({"amount":1,"date":"d","category":"merchandise_supplies","inventoryEntries":)"
                                R"([["i1",2,null],{"ingredientId":"i2","quantity":1.25,"unitCost":3000}]})"))
                    .value();
  ASSERT_EQ(bought.inventory_entries.size(), 2u);
  EXPECT_EQ(bought.inventory_entries[0].ingredient_id, "i1");
  // A quantity given as the integer `2` is widened to a double. The reverse does not hold: a
  // floating-point number is refused for the integer amount.
  EXPECT_EQ(bought.inventory_entries[0].quantity, 2.0);
  EXPECT_FALSE(bought.inventory_entries[0].unit_cost);
  EXPECT_EQ(bought.inventory_entries[1].quantity, 1.25);
  EXPECT_EQ(bought.inventory_entries[1].unit_cost, 3000.0);

  // Seven of the eight positions are given. Only the trailing entries list may be left off, and it
  // then becomes an empty list.
  auto short_form = json::deserialize_from_value<ExpenseCreate>(Json::parse(R"([null,1000,"d","c",null,null,null])"));
  ASSERT_TRUE(short_form);
  EXPECT_TRUE(short_form->inventory_entries.empty());
}

// Empty optionals are written as null, but an empty entries list is written as `[]`. That keeps
// the text readable by the create reader, which refuses null for `inventoryEntries`.
TEST(ExpenseCreateWriter, EightKeysEntriesAlwaysAnArray) {
  ExpenseCreate e{.amount = -2500, .date = "2025-03-01", .category = "rent"};
  EXPECT_EQ(expense_create_to_json(e),
            R"({"id":null,"amount":-2500,"date":"2025-03-01","category":"rent","paymentMethod":null,)"
            R"("supplierId":null,"note":null,"inventoryEntries":[]})");
  e.id = "e1";
  e.payment_method = "cash";
  // Whole-numbered doubles keep a fraction in the output: 3.0 is written as `3.0` and 1200 as
  // `1200.0`, while the integer amount has none.
  e.inventory_entries = {{.ingredient_id = "i1", .quantity = 3.0}, {.ingredient_id = "i2", .quantity = 0.5, .unit_cost = 1200}};
  EXPECT_EQ(expense_create_to_json(e),
            R"({"id":"e1","amount":-2500,"date":"2025-03-01","category":"rent","paymentMethod":"cash",)"
            R"("supplierId":null,"note":null,"inventoryEntries":[{"ingredientId":"i1","quantity":3.0,"unitCost":null},)"
            R"({"ingredientId":"i2","quantity":0.5,"unitCost":1200.0}]})");
}

// An update has six positions and knows neither an id nor entries. Those keys are skipped as
// unknown, so `inventoryEntries` may even hold the null that a create refuses. Unlike the create
// form, the array may not be shortened: five elements fail.
TEST(ExpenseUpdate, ReadAndWritten) {
  for (const ExpenseCase& c : std::initializer_list<ExpenseCase>{
           {R"({"amount":1,"date":"d","category":"c","id":"e1","inventoryEntries":null})", "ok"},
           {R"({})", "missing field `amount`"},
           {R"([1,"d","c",null,null,null])", "ok"},
           {R"([1,"d","c",null,null])", "invalid length 5, expected struct ExpenseUpdate with 6 elements"},
           {R"([1,"d","c",null,null,null,null])", "invalid length 7, expected fewer elements in array"},
           {R"(5)", "invalid type: integer `5`, expected struct ExpenseUpdate"},
       })
    EXPECT_EQ(test::from_value<ExpenseUpdate>(c.input), c.expected) << c.input;

  ExpenseUpdate u = json::deserialize_from_value<ExpenseUpdate>(Json::parse(R"({"amount":7,"date":"d","category":"c","note":"n"})")).value();
  // The input had four members and the output has six, because the absent ones are written as
  // null.
  EXPECT_EQ(expense_update_to_json(u),
            R"({"amount":7,"date":"d","category":"c","paymentMethod":null,"supplierId":null,"note":"n"})");
}

// The array form has thirteen positions, of which only the last, `voidedAt`, may be left off:
// twelve elements pass, and eleven fail because `createdBy` has no place. `inventoryEntries` is
// not a member of a stored expense, so its `[1]` is ignored. `inventoryMovementIds` is one, and
// its elements must be strings.
TEST(ExpenseReader, EventData) {
  auto read = [](const std::string& text) {
    auto r = expense_from_json_value(Json::parse(text));
    return r ? "ok" : r.error().text();
  };
  // The pairs own their texts because `expense_with` returns temporaries.
  for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
           {expense_with(""), "ok"},
           {expense_with(R"(,"inventoryEntries":[1])"), "ok"},
           {expense_with(R"(,"inventoryMovementIds":null)"), "invalid type: null, expected a sequence"},
           {expense_with(R"(,"inventoryMovementIds":["m1",2])"), "invalid type: integer `2`, expected a string"},
           {R"({"id":"e1","amount":12.0,"date":"d","category":"c","source":"s","createdAt":"t"})",
            "invalid type: floating point `12.0`, expected i64"},
           {R"({"id":"e1","amount":12.5,"date":"d","category":"c","source":"s","createdAt":"t"})",
            "invalid type: floating point `12.5`, expected i64"},
           {R"({"id":"e1","amount":"12","date":"d","category":"c","source":"s","createdAt":"t"})",
            "invalid type: string \"12\", expected i64"},
           {R"({"id":"e1","amount":1,"date":"d","category":"c","createdAt":"t"})", "missing field `source`"},
           {R"({"id":"e1","amount":1,"date":"d","category":"c","source":"s"})", "missing field `createdAt`"},
           {R"({})", "missing field `id`"},
           {R"(["e1",1,"d","c",null,null,null,null,[],"s","t",null])", "ok"},
           {R"(["e1",1,"d","c",null,null,null,null,[],"s","t",null,"2025-03-02"])", "ok"},
           {R"(["e1",1,"d","c",null,null,null,null,[],"s","t"])",
            "invalid length 11, expected struct Expense with 13 elements"},
           {R"(["e1",1,"d","c",null,null,null,null,[],"s","t",null,null,null])",
            "invalid length 14, expected fewer elements in array"},
           {R"("e1")", "invalid type: string \"e1\", expected struct Expense"},
       })
    EXPECT_EQ(read(input), expected) << input;

  // The base text names no optional member, so the checks below see the defaults. The negative
  // amount is kept with its sign.
  auto e = expense_from_json_value(Json::parse(expense_with(""))).value();
  EXPECT_EQ(e.amount, -5);
  EXPECT_TRUE(e.inventory_movement_ids.empty());
  EXPECT_FALSE(e.created_by);
  EXPECT_FALSE(e.voided_at);

  // "voidedAt" is kept as sent, whatever its kind; null is none.
  for (const char* voided : {R"("2025-03-02T08:00:00Z")", "true", "17", R"({"at":"x"})", "[1]"})
    EXPECT_EQ(expense_from_json_value(Json::parse(expense_with(std::string(R"(,"voidedAt":)") + voided)))->voided_at,
              Json::parse(voided))
        << voided;
  // Null leaves the optional empty; a stored JSON null would count as present and make the expense
  // look voided.
  EXPECT_FALSE(expense_from_json_value(Json::parse(expense_with(R"(,"voidedAt":null)")))->voided_at);
}

// The first text also lacks `date` and other required keys, yet the amount is reported. Its value
// is read and refused at column 24, before the end of the object could show what is missing.
TEST(ExpenseReader, ReplyText) {
  EXPECT_EQ(expense_from_json_text(R"({"id":"e1","amount":12.0})").error().text(),
            "invalid type: floating point `12.0`, expected i64 at line 1 column 24");
  // A key given twice is refused before its second value is read.
  EXPECT_EQ(expense_from_json_text(expense_with(R"(,"amount":12.0)")).error().text(),
            "duplicate field `amount` at line 1 column 122");
  // After the 113 characters of the base text the comma is the 114th, so `"id"` fills columns 115
  // to 118 and the duplicate is reported at its closing quote.
  EXPECT_EQ(expense_from_json_text(expense_with(R"(,"id":"e2")")).error().text(),
            "duplicate field `id` at line 1 column 118");
  EXPECT_TRUE(expense_list_from_json_text("[]").value().empty());
  // The two elements differ in `voidedAt`, so an optional member may be present in one expense and
  // absent from the next.
  auto two = expense_list_from_json_text("[" + expense_with("") + "," + expense_with(R"(,"voidedAt":1)") + "]");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->size(), 2u);
  // The single element lacks `createdAt`, which is enough to refuse the whole list.
  EXPECT_FALSE(expense_list_from_json_text(R"([{"id":"e1","amount":1,"date":"d","category":"c","source":"s"}])"));
}

// Null in the input and an absent key leave the same empty optional, so the writer cannot tell
// them apart. Both members were sent as null here, yet `attachmentPath` vanishes while
// `paymentMethod` comes back as null.
TEST(ExpenseWriter, OmitsAttachmentAndVoidWhenNone) {
  auto e = expense_from_json_value(Json::parse(expense_with(R"(,"attachmentPath":null,"paymentMethod":null)"))).value();
  const std::string base =
      R"({"id":"e1","amount":-5,"date":"2025-03-01","category":"rent","paymentMethod":null,"supplierId":null,)"
      R"("note":null,)";
  EXPECT_EQ(json::to_json_text(e),
            base + R"("inventoryMovementIds":[],"source":"manual","createdAt":"2025-03-01T10:00:00Z","createdBy":null})");
  e.attachment_path = "f.pdf";
  e.inventory_movement_ids = {"m1", "m2"};
  // The keys go in as `b`, `a` and come out as `a`, `b`, because nlohmann's default object type
  // keeps its keys sorted. The later comparison is unaffected, as both sides are sorted alike.
  e.voided_at = Json::parse(R"({"b":1,"a":"x"})");
  EXPECT_EQ(json::to_json_text(e),
            base + R"("attachmentPath":"f.pdf","inventoryMovementIds":["m1","m2"],"source":"manual",)"
                   R"("createdAt":"2025-03-01T10:00:00Z","createdBy":null,"voidedAt":{"a":"x","b":1}})");
  EXPECT_EQ(expense_from_json_text(json::to_json_text(e)).value(), e);
}

// `result` must be present and be a sequence, though an empty one is a valid page. `nextCursor`
// may be missing from an object but must hold its place in an array. The last row fails at column
// 150, the closing brace of the second expense, where its missing `createdAt` comes to light.
TEST(ExpensesPage, ResultRequired) {
  auto page = json::parse_json_reply<ExpensesPage>(R"({"result":[]})").value();
  EXPECT_TRUE(page.result.empty());
  EXPECT_FALSE(page.next_cursor);
  EXPECT_EQ(json::parse_json_reply<ExpensesPage>("{\"result\":[" + expense_with("") + "],\"nextCursor\":\"c2\"}")
                ->next_cursor,
            "c2");
  for (const ExpenseCase& c : std::initializer_list<ExpenseCase>{
           {R"({"nextCursor":null})", "missing field `result` at line 1 column 19"},
           {R"({"result":null})", "invalid type: null, expected a sequence at line 1 column 14"},
           {R"([[],null])", "ok"},
           {R"([[]])", "invalid length 1, expected struct ExpensesPage with 2 elements at line 1 column 4"},
           {R"({"result":[{"id":"e1","amount":1,"date":"d","category":"c","source":"s","createdAt":"t"},)"
            R"({"id":"e2","amount":1,"date":"d","category":"c","source":"s"}]})",
            "missing field `createdAt` at line 1 column 150"},
       })
    EXPECT_EQ(test::from_text<ExpensesPage>(c.input), c.expected) << c.input;
}

// The default covers absence only: leaving the flag out gives false, but null is refused as a
// wrong kind.
TEST(ExpenseCreateReply, InventoryErrorDefaultsToFalse) {
  // The outer braces are left to the callers so that a member can be appended. With the opening
  // brace this fills 87 columns; a comma, the 16-character key and a colon follow, which puts the
  // null tested below at columns 106 to 109.
  const std::string result = R"("result":{"id":"e1","amount":1,"date":"d","category":"c","source":"s","createdAt":"t"})";
  auto reply = json::parse_json_reply<ReponseCreateExpenseServer>("{" + result + "}").value();
  EXPECT_FALSE(reply.inventory_error);
  EXPECT_FALSE(reply.sync);
  EXPECT_TRUE(json::parse_json_reply<ReponseCreateExpenseServer>("{" + result + R"(,"inventoryError":true})")
                  ->inventory_error);
  EXPECT_EQ(test::from_text<ReponseCreateExpenseServer>("{" + result + R"(,"inventoryError":null})"),
            "invalid type: null, expected a boolean at line 1 column 109");
  EXPECT_EQ(test::from_text<ReponseCreateExpenseServer>(R"({"inventoryError":false})"),
            "missing field `result` at line 1 column 24");
  EXPECT_EQ(test::from_text<ReponseCreateExpenseServer>("null"),
            "invalid type: null, expected struct ReponseCreateExpenseServer at line 1 column 4");
}

// Only the id and the date vary, since those are the two parts of a page cursor.
Expense stored(std::string id, std::string date) {
  return Expense{.id = std::move(id), .amount = 10, .date = std::move(date), .category = "c", .source = "manual",
                 .created_at = "t"};
}

// The cursor joins the date and id of the last expense on the page with `|`. For `a` and `b` with
// a limit of 2 that is `2025-03-02|b`. One expense against the same limit is a short page, so
// there is neither a cursor nor more to fetch.
TEST(GetExpensesResponse, CursorOnlyOnAFullPage) {
  std::vector<Expense> all{stored("a", "2025-03-03"), stored("b", "2025-03-02"), stored("c", "2025-03-01")};
  auto first = GetExpensesResponse::page({all[0], all[1]}, 2);
  EXPECT_EQ(first.next_cursor, "2025-03-02|b");
  EXPECT_TRUE(first.has_more);
  auto last = GetExpensesResponse::page({all[2]}, 2);
  EXPECT_FALSE(last.next_cursor);
  EXPECT_FALSE(last.has_more);
  // No expenses do fill a limit of zero, but there is no last expense to build a cursor from, so
  // the page reports nothing more.
  EXPECT_FALSE(GetExpensesResponse::page({}, 0).has_more);

  // An empty cursor is written as null, unlike `attachmentPath` and `voidedAt` of the expense
  // inside, which are dropped.
  EXPECT_EQ(json::to_json_text(last),
            R"({"result":[{"id":"c","amount":10,"date":"2025-03-01","category":"c","paymentMethod":null,)"
            R"("supplierId":null,"note":null,"inventoryMovementIds":[],"source":"manual","createdAt":"t",)"
            R"("createdBy":null}],"nextCursor":null,"hasMore":false})");
  EXPECT_TRUE(json::to_json_text(first).ends_with(R"(],"nextCursor":"2025-03-02|b","hasMore":true})"));
}

// A stand-in for a result row of the SQLite access layer, decoding by name.
struct FakeRow {
  // Cells are JSON values, so a test can place the wrong kind in a column.
  std::map<std::string, Json> columns;
  // `T` picks the check: std::string wants a text cell, and any other type is checked as an
  // integer.
  template <class T>
  std::expected<T, std::string> decode(std::string_view name) const {
    // The map's default comparison offers no lookup by string_view, so the name is copied into a
    // std::string.
    auto it = columns.find(std::string(name));
    if (it == columns.end()) return std::unexpected("no column " + std::string(name));
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->second.is_string()) return std::unexpected("bad " + std::string(name));
    } else {
      if (!it->second.is_number_integer()) return std::unexpected("bad " + std::string(name));
    }
    // The kind was checked above, so `get` does not meet a mismatched cell and throw.
    return it->second.get<T>();
  }
};

// Decoding takes amount, date and category in that order and stops at the first failure. The row
// with a numeric date and no category therefore reports only `bad date`.
TEST(ExpenseAmountRow, DecodedByName) {
  auto row = expense_amount_from_row(FakeRow{{{"amount", -5}, {"date", "2025-03-01"}, {"category", "rent"}}});
  EXPECT_EQ(row.value(), (ExpenseAmountRow{-5, "2025-03-01", "rent"}));
  EXPECT_EQ(expense_amount_from_row(FakeRow{{{"amount", "5"}, {"date", "d"}, {"category", "c"}}}).error(), "bad amount");
  EXPECT_EQ(expense_amount_from_row(FakeRow{{{"amount", 5}, {"date", 1}}}).error(), "bad date");
  EXPECT_EQ(expense_amount_from_row(FakeRow{{{"amount", 5}, {"date", "d"}}}).error(), "no column category");
}

// Groups are ordered by their sums, not by single rows: food has 100 + 450 = 550 and comes before
// rent with 500, although rent has the largest row.
TEST(ExpenseTotals, SumsPerCategoryHighestFirst) {
  // Taking the vector by value lets the calls pass braced lists and keeps the rows alive through
  // both steps.
  auto totals = [](std::vector<ExpenseAmountRow> rows) { return expense_totals_to_json(expense_totals_of(rows)); };
  EXPECT_EQ(totals({}), R"({"total":0,"byCategory":[]})");
  EXPECT_EQ(totals({{100, "d", "food"}, {500, "d", "rent"}, {450, "d", "food"}}),
            R"({"total":1050,"byCategory":[{"category":"food","total":550},{"category":"rent","total":500}]})");
  // Equal totals keep the order of first appearance.
  EXPECT_EQ(totals({{100, "d", "b"}, {100, "d", "a"}}),
            R"({"total":200,"byCategory":[{"category":"b","total":100},{"category":"a","total":100}]})");
  // Negative amounts lower the overall total, here 100 - 50 = 50, and a negative group sorts below
  // a positive one.
  EXPECT_EQ(totals({{100, "d", "a"}, {-50, "d", "b"}}),
            R"({"total":50,"byCategory":[{"category":"a","total":100},{"category":"b","total":-50}]})");
  // Categories are told apart byte for byte.
  EXPECT_EQ(expense_totals_of(std::vector<ExpenseAmountRow>{{1, "d", "Food"}, {1, "d", "food"}, {1, "d", "food "}})
                .by_category.size(),
            3u);
  // The quote in the category name has to be escaped to keep the output valid JSON.
  EXPECT_EQ(category_total_to_json({"a\"b", 3}), R"({"category":"a\"b","total":3})");

  // Sums beyond the 64-bit range are held at its end; the exact sum still orders.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The exact sums are twice `max` for a, `-max` for b and `max` for c, which makes twice `max`
  // overall. So a and the total are both shown as `max`, while `-max` fits the range and stays as
  // it is. c overtakes b by its sum although it appears later.
  auto big = expense_totals_of(std::vector<ExpenseAmountRow>{{max, "d", "a"}, {max, "d", "a"}, {-max, "d", "b"}, {max, "d", "c"}});
  EXPECT_EQ(big.total, max);
  ASSERT_EQ(big.by_category.size(), 3u);
  EXPECT_EQ(big.by_category[0], (CategoryTotal{"a", max}));
  EXPECT_EQ(big.by_category[1], (CategoryTotal{"c", max}));
  EXPECT_EQ(big.by_category[2], (CategoryTotal{"b", -max}));
}

}  // namespace
}  // namespace belmo::records
