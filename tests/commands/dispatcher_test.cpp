/*
 * Checks the path of a command from its name to its single answer: a body is registered under a
 * catalogue name, dispatch_command finds it and runs it on the caller, a pool worker or a thread
 * of its own, and a Responder carries the result back. The tests point that Responder at a
 * collector guarded by a mutex, since the answer may come from another thread. Bodies often write
 * to locals of the test, so a test waits for the answer before it reads them. Registrations are
 * shared state, which the fixture clears after each test.
 */
#include "commands/dispatcher.hpp"

#include "records/account_user.hpp"
#include "runtime/task_local.hpp"
#include "runtime/task_pool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belmo::commands {
namespace {

using http::CommandError;
using nlohmann::json;

// Collects the answers of one invocation, from whichever thread gives them.
class Answers {
 public:
  // The callback keeps a pointer to this object, so the collector must outlive the responder.
  // Notifying under the lock means a waiter can't return, and destroy the collector, before
  // notify_all has finished.
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](const Reply& reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(reply);
      changed_.notify_all();
    });
  }
  // The predicate also covers an answer that came before the wait began. The reply stays in the
  // list, so count() is unchanged and a second wait() gives the same one. After ten seconds the
  // test is marked as failed and an error reply is returned, because front() on an empty list is
  // undefined.
  Reply wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !replies_.empty(); }));
    return replies_.empty() ? Reply(std::unexpected(json("no answer"))) : replies_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Registered bodies capture locals of their test by reference, so they must be gone before
  // another test could dispatch the same name.
  void TearDown() override { testing::reset_commands(); }

  // The collector is a local that the responder points to; waiting here keeps it alive until the
  // answer is in. A refused dispatch counts as a failure of the test.
  Reply invoke(std::string_view name, json args) {
    Answers answers;
    EXPECT_TRUE(dispatch_command(name, std::move(args), answers.responder(std::string(name))));
    return answers.wait();
  }
};

TEST_F(DispatcherTest, EveryCommandErrorReachesTheFrontEndInItsJsonForm) {
  struct Case {
    CommandError error;
    json expected;
  };
  // An error without data becomes a plain string, and one with data becomes an object keyed by its
  // kind. A status without a body carries null in second place, as in [503, null], and the reason
  // given to forbidden_because isn't sent at all.
  const std::vector<Case> cases = {
      {CommandError::not_found(), "NotFound"},
      {CommandError::unauthorized(), "Unauthorized"},
      {CommandError::unknown(), "Unknown"},
      {CommandError::network(), "Network"},
      {CommandError::timeout(), "Timeout"},
      {CommandError::parse_error(), "ParseError"},
      {CommandError::forbidden(), "Forbidden"},
      {CommandError::conflict(), "Conflict"},
      {CommandError::api_error("Sin stock"), {{"ApiError", "Sin stock"}}},
      {CommandError::http_status(409, "ORDER_FINISHED: ya cerrada"), {{"HttpStatus", {409, "ORDER_FINISHED: ya cerrada"}}}},
      {CommandError::http_status(503), {{"HttpStatus", {503, nullptr}}}},
      {CommandError::forbidden_because("rol"), "Forbidden"},
      {CommandError::business_changed(),
       {{"ApiError", "El negocio activo cambió durante la petición; intenta de nuevo."}}},
  };
  for (const Case& c : cases) {
    // Each pass registers the same name again and expects success, so a later registration has to
    // take the place of the earlier one.
    ASSERT_TRUE(register_command("get_sales", [&](const Arguments&) { return reply_error(c.error); }));
    const Reply reply = invoke("get_sales", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected) << command_error_debug_fmt(c.error);
  }
}

TEST_F(DispatcherTest, ArgumentsAreReadInOrderAndTheFirstBadOneAnswers) {
  bool ran = false;
  // Each read yields either an error or an optional, hence the double dereference of limit. The
  // body returns at the first error, so the order of the reads decides which bad argument is
  // reported.
  register_command("get_expenses", [&](const Arguments& args) -> Reply {
    auto limit = args.optional_whole("limit");
    if (!limit) return reply_argument_error(limit.error());
    auto cursor = args.optional_text("cursor");
    if (!cursor) return reply_argument_error(cursor.error());
    ran = true;
    return json{{"limit", limit->has_value() ? json(**limit) : json(nullptr)}, {"cursor", cursor->value_or("-")}};
  });
  register_command("get", [&](const Arguments& args) -> Reply {
    auto url = args.text("url");
    if (!url) return reply_argument_error(url.error());
    return *url;
  });

  struct Case {
    std::string command;
    json args;
    json expected;  // a string: the argument error; else the success value
    bool ok;
  };
  // For an optional argument a missing key and null are the same; for a required one a missing key
  // is an error. 4294967295 is the largest 32-bit unsigned value and is accepted, while the unread
  // key "other" is ignored. With limit 1.5 and cursor 3 both are wrong, but the answer names
  // limit, which is read first.
  const std::vector<Case> cases = {
      {"get_expenses", json::object(), {{"limit", nullptr}, {"cursor", "-"}}, true},
      {"get_expenses", {{"limit", nullptr}, {"cursor", nullptr}}, {{"limit", nullptr}, {"cursor", "-"}}, true},
      {"get_expenses", {{"limit", 4294967295u}, {"other", 1}}, {{"limit", 4294967295u}, {"cursor", "-"}}, true},
      {"get_expenses", {{"limit", -1}},
       "invalid args `limit` for command `get_expenses`: invalid value: integer `-1`, expected u32", false},
      {"get_expenses", {{"limit", 1.5}, {"cursor", 3}},
       "invalid args `limit` for command `get_expenses`: invalid type: floating point `1.5`, expected u32", false},
      {"get", json::object(), "invalid args `url` for command `get`: command get missing required key url", false},
      {"get", {{"url", 5}}, "invalid args `url` for command `get`: invalid type: integer `5`, expected a string", false},
      {"get", {{"url", "sales"}}, "sales", true},
  };
  for (const Case& c : cases) {
    const Reply reply = invoke(c.command, c.args);
    EXPECT_EQ(reply.has_value(), c.ok) << c.args.dump();
    // Success value and error are both JSON, so one expected column serves both; the check on
    // has_value above tells which of them was compared.
    EXPECT_EQ(reply ? *reply : reply.error(), c.expected) << c.args.dump();
  }
}

TEST_F(DispatcherTest, ARecordReadsFromAnObjectOrAnArrayAndNullIsAbsentWhenOptional) {
  register_command("set_user_authenticated", [](const Arguments& args) -> Reply {
    auto user = args.optional_record<records::User>("user");
    if (!user) return reply_argument_error(user.error());
    return user->has_value() ? json((*user)->email) : json("nobody");
  });
  EXPECT_EQ(*invoke("set_user_authenticated", {{"user", {{"email", "a@b.c"}, {"token", "t"}, {"refreshToken", "r"}}}}),
            "a@b.c");
  // In the array form the fields are matched by position: email, token, refresh token, then a
  // fourth that may be null.
  EXPECT_EQ(*invoke("set_user_authenticated", {{"user", {"a@b.c", "t", "r", nullptr}}}), "a@b.c");
  EXPECT_EQ(*invoke("set_user_authenticated", {{"user", nullptr}}), "nobody");
  EXPECT_EQ(*invoke("set_user_authenticated", json::object()), "nobody");
  // Both "token" and "refreshToken" are missing here, and the message names the first of them.
  const Reply bad = invoke("set_user_authenticated", {{"user", {{"email", "a@b.c"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `user` for command `set_user_authenticated`: missing field `token`");
}

TEST_F(DispatcherTest, NamesMatchExactlyAndOnlyCatalogueCommandsCanBeRegistered) {
  // "sync" has a body, so the refusals of "SYNC" and "sync " below come from the spelling: neither
  // case nor a trailing space is forgiven.
  register_command("sync", [](const Arguments&) { return reply_value(true); });
  Answers answers;
  EXPECT_FALSE(dispatch_command("SYNC", json::object(), answers.responder("SYNC")));
  EXPECT_FALSE(dispatch_command("sync ", json::object(), answers.responder("sync ")));
  EXPECT_FALSE(dispatch_command("get_sales", json::object(), answers.responder("get_sales")));  // no body yet
  EXPECT_EQ(command_not_found("SYNC"), "command SYNC not found");
  EXPECT_FALSE(register_command("not_a_command", [](const Arguments&) { return reply_null(); }));
  EXPECT_EQ(*invoke("sync", {{"anything", 1}}), true);
}

TEST_F(DispatcherTest, SynchronousCommandsRunOnTheCallerAndTaskCommandsOnThePool) {
  const auto caller = std::this_thread::get_id();
  std::optional<std::thread::id> sync_thread, task_thread;
  register_command("get_current_token", [&](const Arguments&) {
    sync_thread = std::this_thread::get_id();
    return reply_null();
  });
  register_command("get_config", [&](const Arguments&) {
    task_thread = std::this_thread::get_id();
    return reply_null();
  });
  Answers sync_answers;
  ASSERT_TRUE(dispatch_command("get_current_token", json::object(), sync_answers.responder("get_current_token")));
  // Counting without waiting is sound here, since a synchronous command has answered by the time
  // dispatch returns.
  EXPECT_EQ(sync_answers.count(), 1u);  // answered before dispatch returned
  EXPECT_EQ(sync_thread, caller);
  // The invocation waits for the answer, which is given after the body has stored its thread id,
  // so task_thread can be read below without a lock of its own.
  EXPECT_EQ(*invoke("get_config", json::object()), nullptr);
  EXPECT_NE(task_thread, caller);
}

// A short task (create_sale) runs on the caller only when the shell offers
// it, and then as a task of the pool would: in a fresh task context (the
// caller's comes back after it), with nothing it throws getting past, and
// answered all the same. Every other mode keeps its place whatever is asked.
TEST_F(DispatcherTest, AShortTaskRunsOnTheCallerOnlyWhenOfferedAndAsATaskWould) {
  static runtime::TaskLocal<int> caller_mark;
  // The mark is set in the caller's context until the end of the test. A body that sees it runs in
  // that context; one that doesn't was given a fresh one.
  const runtime::TaskLocal<int>::Guard marked(caller_mark, 7);
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::thread::id ran_on;
  bool saw_caller_mark = false;
  auto note = [&] {
    std::lock_guard lock(mutex);
    ran_on = std::this_thread::get_id();
    saw_caller_mark = caller_mark.get() != nullptr;
  };
  // One name for each kind: a short task, a task that isn't short, and a synchronous command.
  for (const char* name : {"create_sale", "get_config", "get_current_token"}) {
    ASSERT_TRUE(register_command(name, [&](const Arguments&) {
      note();
      return reply_null();
    }));
  }
  struct Case {
    const char* name;
    Placement placement;
    bool on_caller;
  };
  // The placement matters for create_sale alone: offered the caller it runs there, otherwise on
  // the pool. get_config stays on the pool when offered the caller, and get_current_token stays on
  // the caller when asked for the pool.
  const Case cases[] = {
      {"create_sale", Placement::CallerWhenShort, true},  {"create_sale", Placement::Pool, false},
      {"get_config", Placement::CallerWhenShort, false},  {"get_current_token", Placement::Pool, true},
      {"get_current_token", Placement::CallerWhenShort, true},
  };
  for (const Case& c : cases) {
    Answers answers;
    ASSERT_TRUE(dispatch_command(c.name, json::object(), {}, answers.responder(c.name), c.placement)) << c.name;
    // The count is checked just for runs on the caller; an answer from the pool may or may not
    // have arrived by now.
    if (c.on_caller) {
      EXPECT_EQ(answers.count(), 1u) << c.name;  // answered before the dispatch returned
    }
    EXPECT_EQ(*answers.wait(), nullptr) << c.name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran_on == caller, c.on_caller) << c.name;
    // A synchronous command runs in the caller's context; a task never does.
    const bool task = std::string_view(c.name) != "get_current_token";
    // For create_sale run on the caller the thread is the caller's and yet the mark is not seen,
    // which tells a fresh context apart from a mere change of thread.
    EXPECT_EQ(saw_caller_mark, !task) << c.name;
  }
  const int* mark = caller_mark.get();
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(*mark, 7);

  // An int is thrown because it isn't a std::exception and has no message to pass on. The answer
  // is then the one for a body that ended without answering, not the "failed: ..." form.
  register_command("create_sale", [](const Arguments&) -> Reply { throw 42; });
  Answers answers;
  ASSERT_TRUE(dispatch_command("create_sale", json::object(), {}, answers.responder("create_sale"),
                               Placement::CallerWhenShort));
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.wait().error(), "command create_sale ended without an answer");
}

// The sign-in waits minutes for the user's browser: it runs on a thread of
// its own, so it answers while every worker is busy, and it holds none.
TEST_F(DispatcherTest, ALongWaitCommandRunsBesideBusyWorkers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::size_t blocked = 0;
  register_command("get_config", [&](const Arguments&) {
    std::unique_lock lock(mutex);
    ++blocked;
    changed.notify_all();
    // Waiting gives the mutex up, so the other workers can enter the body and be counted while
    // this one is held.
    changed.wait(lock, [&] { return release; });
    return reply_null();
  });
  register_command("start_google_oauth", [](const Arguments&) { return reply_value("token"); });
  const std::size_t workers = runtime::pool().worker_count();
  std::vector<std::unique_ptr<Answers>> busy;
  for (std::size_t i = 0; i < workers; ++i) {
    // Each collector lives on the heap because its responder keeps its address, which must not
    // move when the vector grows.
    busy.push_back(std::make_unique<Answers>());
    ASSERT_TRUE(dispatch_command("get_config", json::object(), busy.back()->responder("get_config")));
  }
  {
    std::unique_lock lock(mutex);
    // Each worker has to be inside the blocking body before the sign-in is dispatched. With one
    // still free, the sign-in could answer from the pool and the test would prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocked == workers; }));
  }
  EXPECT_EQ(*invoke("start_google_oauth", json::object()), "token");
  {
    // The flag is set under the mutex, so a worker can't test it, find it false and then miss the
    // notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Waiting for these answers also matters for lifetime: the blocked bodies use the mutex, the
  // condition and the flag of this test.
  for (auto& answers : busy) EXPECT_EQ(*answers->wait(), nullptr);
}

TEST_F(DispatcherTest, AnInvocationIsAnsweredExactlyOnceEvenWhenTheBodyThrows) {
  register_command("get_orders", [](const Arguments&) -> Reply { throw std::runtime_error("boom"); });
  const Reply reply = invoke("get_orders", json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "command get_orders failed: boom");

  Answers answers;
  {
    // The scope ends the responder's life before the count. Neither the second answer nor the
    // destruction of an already answered responder may add a reply.
    Responder r = answers.responder("get_orders");
    r.answer(json(1));
    r.answer(json(2));
  }
  EXPECT_EQ(answers.count(), 1u);
  Answers dropped;
  { Responder r = dropped.responder("get_orders"); }
  // Nothing called answer() here; destroying the responder is what produced this reply, so a
  // caller isn't left waiting when a body loses its responder.
  EXPECT_EQ(dropped.wait().error(), "command get_orders ended without an answer");
}

TEST_F(DispatcherTest, AnAnswerWrittenAsTextReachesATextSinkAsTextAndAnyOtherSinkAsItsValue) {
  ASSERT_TRUE(register_text_command("get_zones", [](const Arguments&) -> TextReply {
    return ReplyText{R"([{"id":"z","n":-1,"u":18446744073709551615,"f":0.5,"t":"\u00e9"}])"};
  }));
  ASSERT_TRUE(register_text_command("get_tables", [](const Arguments&) -> TextReply { return reply_message("no"); }));
  EXPECT_TRUE(is_registered("get_zones"));

  // Without a text sink the value is what a body building it would give.
  const Reply value = invoke("get_zones", json::object());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::ordered_json::parse(R"([{"id":"z","n":-1,"u":18446744073709551615,"f":0.5,"t":"é"}])"));
  EXPECT_EQ(invoke("get_tables", json::object()).error(), "no");

  // With one, the text goes through untouched; errors and later answers take
  // the usual ways.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<Reply> values;
  // This responder has two sinks, the first for values and the second for text, and each fills its
  // own list so the route taken can be seen.
  auto responder = [&](std::string command) {
    return Responder(
        std::move(command),
        [&](const Reply& reply) {
          std::lock_guard lock(mutex);
          values.push_back(reply);
          changed.notify_all();
        },
        [&](std::string_view text) {
          std::lock_guard lock(mutex);
          texts.emplace_back(text);
          changed.notify_all();
        });
  };
  ASSERT_TRUE(dispatch_command("get_zones", json::object(), responder("get_zones")));
  ASSERT_TRUE(dispatch_command("get_tables", json::object(), responder("get_tables")));
  {
    std::unique_lock lock(mutex);
    // The two commands may finish in either order, so the wait is for the sum: one text from
    // get_zones and one value, the error, from get_tables.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return texts.size() + values.size() == 2; }));
  }
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], R"([{"id":"z","n":-1,"u":18446744073709551615,"f":0.5,"t":"\u00e9"}])");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].error(), "no");
  Responder once = responder("get_zones");
  // The first answer wins whatever its kind: texts grow from 1 to 2 and values stay at 1. These
  // calls are made without holding the mutex because the sinks lock it on this same thread.
  once.answer(ReplyText{"[1]"});
  once.answer(ReplyText{"[2]"});
  once.answer(Reply(json(3)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(values.size(), 1u);
}

// An argument read ahead is given to the body as it was read, once; the
// arguments' object is built, from the request's text, only for a body that
// asks for anything else, and then answers as it always does.
TEST_F(DispatcherTest, AnArgumentReadAheadIsGivenOnceAndTheRestIsBuiltOnlyWhenAskedFor) {
  ASSERT_TRUE(register_text_command(
      "get_zones",
      [](const Arguments& args) -> TextReply {
        // The first read takes the record read ahead. The second finds it used up and reads the
        // request's object, and "note" comes from that same object.
        auto first = args.record<records::User>("user");
        if (!first) return reply_argument_error(first.error());
        auto again = args.record<records::User>("user");
        auto note = args.optional_text("note");
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["first"] = first->email;
        out["again"] = again ? nlohmann::ordered_json(again->email) : nlohmann::ordered_json(again.error().message);
        out["note"] = note ? nlohmann::ordered_json(note->value_or("none")) : nlohmann::ordered_json(note.error().message);
        return reply_value(std::move(out));
      },
      AnswerTiming::Any, read_ahead_as<records::User>("user")));

  // Three refusals: an argument name the command didn't declare, a record that doesn't read, and a
  // command with no read-ahead registered. Each gives nothing back.
  EXPECT_FALSE(read_argument_ahead("get_zones", "other", R"({"email":"a@b.c","token":"t","refreshToken":"r"})"));
  EXPECT_FALSE(read_argument_ahead("get_zones", "user", R"({"email":1})"));
  EXPECT_FALSE(read_argument_ahead("get_tables", "user", R"({"email":"a@b.c","token":"t","refreshToken":"r"})"));
  auto ahead = read_argument_ahead("get_zones", "user", R"({"email":"ahead@b.c","token":"t","refreshToken":"r"})");
  ASSERT_TRUE(ahead);

  int built = 0;
  Answers answers;
  ASSERT_TRUE(dispatch_command(
      "get_zones", std::move(*ahead),
      [&] {
        ++built;
        return json{{"user", {{"email", "object@b.c"}, {"token", "t"}, {"refreshToken", "r"}}}, {"note", 5}};
      },
      [] { return nlohmann::ordered_json::object(); }, answers.responder("get_zones")));
  const Reply reply = answers.wait();
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["first"], "ahead@b.c");
  EXPECT_EQ((*reply)["again"], "object@b.c");
  EXPECT_EQ((*reply)["note"], "invalid args `note` for command `get_zones`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(built, 1);
}

TEST(CommandCatalogue, HoldsTheHundredAndTwentyOneNamesTwentyOfThemSynchronous) {
  const auto all = command_catalogue();
  // These totals are fixed, so adding or removing a catalogue command, or changing its mode to or
  // from synchronous, means changing them too.
  EXPECT_EQ(all.size(), 121u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const CatalogueEntry& e) { return e.mode == CommandMode::Synchronous; }),
            20);
  for (const auto& e : all) {
    EXPECT_GE(e.name.size(), 3u);
    EXPECT_LE(e.name.size(), 38u);
    // Addresses are compared, not names, so the lookup must return the very entry of the
    // catalogue. Two entries with the same name would fail here, as the lookup can return just one
    // of them.
    EXPECT_EQ(find_catalogue_entry(e.name), &e);
  }
}

}  // namespace
}  // namespace belmo::commands
