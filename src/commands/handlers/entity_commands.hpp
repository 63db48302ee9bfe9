// The command bodies shared by the entities the front end lists, creates,
// updates and deletes (categories, products, zones, tables, ...), driven by
// a traits type E:
//
//   using Form;    the "data" of a create
//   using Data;    the "data" of an update
//   using Record;  what the store gives back
//   static build()                       the controller of one invocation
//   static create(c, form), update(c, id, data), delete_(c, id)   services
//   static push_create(record), push_update(row_id, record),
//          push_delete(id, row_id)       the background upload
//   static constexpr bool kDeleteFailsAsText;  a failed delete answers the
//          error's display text ("Unknown error") instead of its JSON form
//
// Each body builds its own controller, so it stays on the business it began
// with. A successful list starts one background pull job, a read by id none; a
// change starts its upload once its transaction committed; updates and
// deletes run tracked and wake the drain whenever they queued a row,
// whatever their outcome.
#pragma once

#include "commands/client_ids.hpp"
#include "commands/dispatcher.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace belmo::commands::entity {

// A store that writes its list's text from the rows (`get_all_json`) answers
// that text as it is; the others answer the records they read.
template <class E>
TextReply list(const Arguments&) {
  auto controller = E::build();
  if (!controller) return reply_error(controller.error());
  if constexpr (requires { (*controller)->get_all_json(); }) {
    auto text = (*controller)->get_all_json();
    if (!text) return reply_error(text.error());
    outbox::start_pull_job();
    return ReplyText{std::move(*text)};
  } else {
    auto listed = (*controller)->get_all();
    if (!listed) return reply_error(listed.error());
    outbox::start_pull_job();
    return reply_list(*listed);
  }
}

template <class E>
Reply by_id(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = E::build();
  if (!controller) return reply_error(controller.error());
  auto record = (*controller)->get_by_id(*id);
  if (!record) return reply_error(record.error());
  return reply_record(*record);
}

template <class E>
Reply create(const Arguments& args) {
  auto form = args.record<typename E::Form>("data");
  if (!form) return reply_argument_error(form.error());
  if constexpr (requires { form->id; }) {
    if (auto bad = client_id_error(args, "data", form->id)) return reply_argument_error(*bad);
  }
  auto controller = E::build();
  if (!controller) return reply_error(controller.error());
  auto stored = E::create(*controller, *form);
  if (!stored) return reply_error(stored.error());
  E::push_create(*stored);
  return reply_record(*stored);
}

template <class E>
Reply update(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<typename E::Data>("data");
  if (!data) return reply_argument_error(data.error());
  auto controller = E::build();
  if (!controller) return reply_error(controller.error());
  auto [stored, row_id] = outbox::track_command_changes([&] { return E::update(*controller, *id, *data); });
  if (row_id) runtime::signal_drain();
  if (!stored) return reply_error(stored.error());
  E::push_update(row_id, *stored);
  return reply_record(*stored);
}

template <class E>
Reply delete_failure(const http::CommandError& error) {
  if constexpr (E::kDeleteFailsAsText) return reply_message(http::command_error_display_fmt(error));
  return reply_error(error);
}

template <class E>
Reply remove(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = E::build();
  if (!controller) return delete_failure<E>(controller.error());
  auto [done, row_id] = outbox::track_command_changes([&] { return E::delete_(*controller, *id); });
  if (row_id) runtime::signal_drain();
  if (!done) return delete_failure<E>(done.error());
  E::push_delete(*id, row_id);
  return reply_record(records::IdResponse{*id});
}

// "get_<plural>", "create_<plural>", "update_<plural>", "delete_<plural>",
// and "get_<plural>_by_id" when asked.
template <class E>
void register_all(std::string_view plural, bool with_by_id) {
  const std::string name(plural);
  register_text_command("get_" + name, list<E>);
  if (with_by_id) register_command("get_" + name + "_by_id", by_id<E>);
  register_command("create_" + name, create<E>);
  register_command("update_" + name, update<E>);
  register_command("delete_" + name, remove<E>);
}

}  // namespace belmo::commands::entity
