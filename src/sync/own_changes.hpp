// What a remote change may undo of this till's own changes. The pull skips
// the events this till wrote itself: their effect is already here. That
// holds only while nothing earlier in the server's order about the same
// entity is applied after them. When a remote event is applied, the entity
// it touched is noted with its seq; an own event of that entity that comes
// later in the server's order is then applied again (re-asserted) instead of
// being skipped, so that the till ends with what the server holds after its
// own change.
//
// The entities: every kind whose events state a whole value (the kind
// table's `whole_value`): a record (product, category, customer, zone,
// table, ingredient, supplier, expense, order) by its id, a product's recipe
// by the product, the company as the business's one record; and the stock of
// an ingredient, touched by a remote stock movement or by the recipe
// deduction of a remote sale. Only changes that state a whole value are
// re-asserted: a create, an update or a delete of a record, an update or a
// delete of a recipe, an update of the company, and a stock count (a
// movement with "setTo"); a relative movement, a sale or an order's finish
// is never applied twice.
//
// An own event is a place in the server's order whether or not a pull
// reads it: while any note stands, the cursor does not step over this
// till's own writes on their reply (`remote_changes_noted`); a pull reads
// them and states again the ones a note concerns.
//
// The notes are rows of remote_change_notes in the business's database,
// written with the applied event they come from (see ledger.hpp), so that
// they outlive pages, passes and restarts. A pass that starts while an
// entity has nothing queued for upload and then reads the feed to its end
// has met every own event that the note could concern: the note goes then.
//
// Every function may be called from any thread; they block on the business
// database.
#pragma once

#include <string>
#include <vector>

namespace belmo::records {
struct Event;
}

namespace belmo::sync {

class EventLedger;

// The entities the remote `event` touches, to be noted when it is applied.
// A remote sale is read for its products' recipes.
std::vector<std::string> remote_change_entities(const records::Event& event);

// Whether the own `event` comes after a noted remote application of one of
// its entities and states a whole value, with nothing of that entity queued
// for upload (the queued change is newer than the event and goes up later)
// but the row whose upload is under way: the server may hold that one
// already, and then the event read is its write.
// The notes are read on the ledger's connection, its open page included.
bool own_event_needs_reassert(EventLedger& ledger, const records::Event& event);

// Whether some remote change is noted (true also when it cannot be told):
// an own event the cursor would step over may then have to be stated again.
bool remote_changes_noted();

// Around one pull pass: `begin` takes the notes that may go when the pass
// reads the feed to its end; `end` drops those (when unchanged since) once
// it has.
void begin_own_changes_pass();
void end_own_changes_pass(bool read_to_end);

}  // namespace belmo::sync
