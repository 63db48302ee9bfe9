// The customer and supplier commands, dispatched as the front end calls
// them, on the business "biz-1" of the outbox fixture. Each behaviour is
// checked for both entities from one table.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/customer_handler.hpp"
#include "commands/handlers/supplier_handler.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using ::testing::HasSubstr;

struct Member {
  std::string plural;  // "customers": the commands' suffix, the table and the backend path
  std::string entity;  // "customer": the outbox entity
  // A record of the update's "data" (both records need "id" and "name").
  Json record(const std::string& id, const std::string& name) const { return {{"id", id}, {"name", name}}; }
  // The values are spliced into the SQL as they stand, so neither may hold a single quote. The row
  // goes straight into the table and past the commands, which is why a record stored this way
  // leaves no outbox row behind.
  std::string insert(const std::string& id, const std::string& name) const {
    return "INSERT INTO " + plural + " (id, name) VALUES ('" + id + "', '" + name + "')";
  }
};

// The table is a function-local static returned by reference, so the "const Member& m" of the
// loops stays valid for the whole test. The customer comes first and the supplier second.
const std::vector<Member>& members() {
  static const std::vector<Member> all = {{"customers", "customer"}, {"suppliers", "supplier"}};
  return all;
}

class CustomerSupplierCommandsTest : public test::CommandTest {
 protected:
  CustomerSupplierCommandsTest() : CommandTest({register_customer_commands, register_supplier_commands}) {}

  // Starts each case of a table from empty tables, queue and journal.
  void reset_world() {
    // Background work left by the case before has to end first: a push still running could
    // otherwise write to the tables or the journal after they were emptied.
    settle_background_work();
    for (const char* table : {"outbox", "expenses", "customers", "suppliers"}) exec(std::string("DELETE FROM ") + table);
    shell().clear();
    backend_.clear_journal();
    // The results of these two takes are dropped on purpose: taking a request clears it, so a pull
    // asked by an earlier case can't be counted for the next one.
    outbox::take_pull_requested();
    take_pull_job();
    output().clear();
  }
};

TEST_F(CustomerSupplierCommandsTest, AWholeLifeReachesTheBackendOnceEach) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.plural);
    reset_world();
    // No "id" is given, so the command has to make one. The two checks below want it to be a UUID
    // and to equal its own lower-case copy.
    auto created = call("create_" + m.plural, {{"data", {{"name", "Ana"}}}});
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = (*created)["id"];
    EXPECT_TRUE(util::is_uuid(id));
    EXPECT_EQ(id, [&] { std::string l = id; std::ranges::transform(l, l.begin(), ::tolower); return l; }());

    auto updated = call("update_" + m.plural, {{"id", id}, {"data", m.record(id, "Ana María")}});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ((*updated)["name"], "Ana María");
    auto deleted = call("delete_" + m.plural, {{"id", id}});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    // Comparing the dumped text rather than one key also proves that the reply holds nothing
    // besides the id.
    EXPECT_EQ(deleted->dump(), R"({"id":")" + id + R"("})");
    // One signal for each of the three commands is the least that may come. The check isn't exact,
    // as background pushes may signal too.
    EXPECT_GE(queue_changed(), 3u);

    settle_background_work();
    // Rows that the background pushes left behind are made due, then drained in at most three
    // passes; the loop stops as soon as the queue is empty. A failed drain ends the test at once.
    make_rows_due();
    for (int pass = 0; pass < 3 && outbox_count() > 0; ++pass) ASSERT_TRUE(outbox::drain().has_value());
    EXPECT_EQ(outbox_count(), 0);
    const auto writes = server().writes(outbox::test::kBusiness);
    for (const std::string& write : {"POST " + m.plural + " " + id, "DELETE " + m.plural + " " + id}) {
      // A row can be sent by a background push or by the drain above, so the exact count is what
      // catches a write that both of them sent.
      EXPECT_EQ(std::count(writes.begin(), writes.end(), write), 1) << write << ::testing::PrintToString(writes);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + m.plural), 0);
  }
}

TEST_F(CustomerSupplierCommandsTest, RepliesAreTheStoredRecordsWithEveryKey) {
  // The id given by the caller is kept, and fields it left out come back as null. The comparison
  // is on text, so it fixes the order of the keys as well as their values.
  auto supplier = call("create_suppliers", {{"data", {{"id", "s1"}, {"name", "Lácteos"}}}});
  ASSERT_TRUE(supplier.has_value()) << supplier.error();
  const std::string supplier_json = R"({"id":"s1","name":"Lácteos","phone":null,"suppliesNote":null,"note":null})";
  EXPECT_EQ(supplier->dump(), supplier_json);

  // "invoiceAvailable" null and absent are stored as false; the customer's
  // writer leaves out "email", "documentTypeId" and "organizationTypeId".
  auto customer = call("create_customers", {{"data", {{"id", "c1"}, {"name", "Ana"}, {"invoiceAvailable", nullptr}}}});
  ASSERT_TRUE(customer.has_value()) << customer.error();
  const std::string customer_json =
      R"({"id":"c1","name":"Ana","identificationNumber":null,"dv":null,"typeLiabilityId":null,)"
      R"("municipalityId":null,"municipalityCode":null,"regimeTypeId":null,"missingFields":null,)"
      R"("invoiceAvailable":false,"phone":null,"address":null,"note":null})";
  EXPECT_EQ(customer->dump(), customer_json);
  EXPECT_THAT(output().out(), HasSubstr("Customer created: Customer { id: \"c1\", name: \"Ana\""));

  auto updated = call("update_customers",
                      {{"id", "c1"}, {"data", {{"id", "c1"}, {"name", "Ana"}, {"email", "a@b.co"}, {"invoiceAvailable", true}}}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ((*updated)["email"], "a@b.co");
  EXPECT_EQ((*updated)["invoiceAvailable"], true);
  // The same record without "email" clears the stored address: an update replaces the whole record
  // and doesn't merge into it. The key then leaves the reply, and the query below finds NULL in
  // the column.
  updated = call("update_customers", {{"id", "c1"}, {"data", {{"id", "c1"}, {"name", "Ana"}, {"invoiceAvailable", nullptr}}}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ((*updated)["invoiceAvailable"], false);
  EXPECT_FALSE(updated->contains("email"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE invoice_available = 0 AND email IS NULL"), 1);
}

TEST_F(CustomerSupplierCommandsTest, ACreateWithAStoredIdAnswersTheStoredRecordAndSendsNothing) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.plural);
    reset_world();
    exec(m.insert("x1", "Guardado"));
    // Name and note both differ from the stored row, so a reply built from the request would show
    // "Otro" and "nuevo" instead of "Guardado" and null.
    auto reply = call("create_" + m.plural, {{"data", {{"id", "x1"}, {"name", "Otro"}, {"note", "nuevo"}}}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["name"], "Guardado");
    EXPECT_EQ((*reply)["note"], nullptr);
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(queue_changed(), 0u) << "no drain signal";
    // The journal is read after background work has ended; read earlier, an empty journal could
    // just mean that the push hadn't run yet.
    settle_background_work();
    EXPECT_TRUE(server().writes(outbox::test::kBusiness).empty()) << "its push finds no create row to send";
    if (m.entity == "customer") {
      EXPECT_THAT(output().out(), HasSubstr("Customer created: "));
    }
  }
}

TEST_F(CustomerSupplierCommandsTest, AnUpdateChangesTheRowTheIdArgumentNames) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.plural);
    reset_world();
    exec(m.insert("a", "Primero"));
    exec(m.insert("b", "Segundo"));
    // The two ids disagree: the argument says "a", the record says "b". Row "a" must take the new
    // name and keep its id, while "b" keeps "Segundo".
    auto reply = call("update_" + m.plural, {{"id", "a"}, {"data", m.record("b", "Cambiado")}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["id"], "a");
    EXPECT_EQ((*reply)["name"], "Cambiado");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + m.plural + " WHERE id = 'b' AND name = 'Segundo'"), 1);
    EXPECT_GE(queue_changed(), 1u);
  }
}

TEST_F(CustomerSupplierCommandsTest, UnknownIdsAndFailingStatements) {
  http::clear_user();  // the pushes wait in the queue, so the rows can be read
  for (const Member& m : members()) {
    SCOPED_TRACE(m.plural);
    reset_world();
    // An update needs an existing row. An unknown id is an error that queues nothing and gives no
    // signal, unlike the delete below.
    EXPECT_EQ(call("update_" + m.plural, {{"id", "ghost"}, {"data", m.record("ghost", "X")}}).error(), OJson("Unknown"));
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(queue_changed(), 0u);

    // Deleting an id that isn't stored succeeds and still queues a delete, whose payload is the
    // bare id and not a JSON object.
    auto deleted = call("delete_" + m.plural, {{"id", "ghost"}});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(deleted->dump(), R"({"id":"ghost"})");
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row.entity, m.entity);
    EXPECT_EQ(rows[0].row.entity_id, "ghost");
    EXPECT_EQ(rows[0].row.op, "delete");
    EXPECT_EQ(rows[0].row.payload, "ghost");
    EXPECT_GE(queue_changed(), 1u);

    exec(m.insert("x1", "Guardado"));
    // The trigger makes each insert into the outbox fail, so the three commands below fail while
    // queueing. Their change to the entity's table must be undone with it: "x1" keeps its name and
    // the new record is absent.
    exec("CREATE TRIGGER refuse_all BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'cerrado'); END");
    // The delete answers "Unknown error", while create and update answer "Unknown"; the front end
    // receives two different texts.
    EXPECT_EQ(call("delete_" + m.plural, {{"id", "x1"}}).error(), OJson("Unknown error"));
    EXPECT_EQ(call("create_" + m.plural, {{"data", {{"name", "Nuevo"}}}}).error(), OJson("Unknown"));
    EXPECT_EQ(call("update_" + m.plural, {{"id", "x1"}, {"data", m.record("x1", "X")}}).error(), OJson("Unknown"));
    // The trigger belongs to the schema, so emptying the tables wouldn't remove it. Left in place,
    // it would refuse the next entity's rows and make its own CREATE TRIGGER fail.
    exec("DROP TRIGGER refuse_all");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + m.plural + " WHERE id = 'x1' AND name = 'Guardado'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + m.plural), 1) << "the failed create left nothing";
    // The one row left is the delete of "ghost" queued before the trigger existed.
    EXPECT_EQ(outbox_count(), 1);
    EXPECT_THAT(output().err(), HasSubstr("cerrado"));

    // Any earlier request is taken first, so the check after the failed list speaks of that list
    // alone.
    take_pull_job();
    exec("ALTER TABLE " + m.plural + " RENAME TO gone");
    EXPECT_EQ(call("get_" + m.plural).error(), OJson("Unknown"));
    EXPECT_FALSE(take_pull_job()) << "a failed list asks no pull";
    // The name must be restored before the next pass, because reset_world deletes from both tables
    // by name.
    exec("ALTER TABLE gone RENAME TO " + m.plural);
  }
}

TEST_F(CustomerSupplierCommandsTest, ListsAreInByteOrderAndAskOnePull) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.plural);
    reset_world();
    exec(m.insert("1", "ana"));
    exec(m.insert("2", "Álvaro"));
    exec(m.insert("3", "Zoe"));
    auto listed = call("get_" + m.plural);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> names;
    for (const auto& r : *listed) names.push_back(r["name"].get<std::string>());
    // Order follows the UTF-8 bytes, not the alphabet: "Z" is 0x5A, "a" is 0x61 and "Á" starts
    // with 0xC3. Sorting without regard to case or accents would put "Zoe" last.
    EXPECT_THAT(names, ::testing::ElementsAre("Zoe", "ana", "Álvaro"));
    EXPECT_TRUE(take_pull_job());
  }
}

}  // namespace
}  // namespace belmo::commands
