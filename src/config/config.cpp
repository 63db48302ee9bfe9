/*
 * Copies the sync cursor and the identity between the flat settings keys and the record types that
 * are kept per business. Getter and setter of each pair mirror one another key by key, so a key
 * added to a record has to be added to both, or its value is lost when businesses are exchanged.
 * No lock is taken here, so calls on the live settings need the caller to hold it.
 */
#include "config/config.hpp"

namespace belmo::config {

BusinessSyncCursor Config::flat_cursor() const {
  return BusinessSyncCursor{
      .last_sync = last_sync,
      .last_seq = last_seq,
      .sync_seq = sync_seq,
      .bootstrapped = bootstrapped,
      .seq_rewind_done = seq_rewind_done,
      .seq_rewind_ceiling = seq_rewind_ceiling,
      .seq_rewind_retry = seq_rewind_retry,
      .resync_prune_pending = resync_prune_pending,
  };
}

// Overwrites also with none: a default-constructed cursor clears all eight keys, so nothing of the
// former business's progress stays behind.
void Config::set_flat_cursor(const BusinessSyncCursor& cursor) {
  last_sync = cursor.last_sync;
  last_seq = cursor.last_seq;
  sync_seq = cursor.sync_seq;
  bootstrapped = cursor.bootstrapped;
  seq_rewind_done = cursor.seq_rewind_done;
  seq_rewind_ceiling = cursor.seq_rewind_ceiling;
  seq_rewind_retry = cursor.seq_rewind_retry;
  resync_prune_pending = cursor.resync_prune_pending;
}

BusinessIdentity Config::flat_identity() const {
  return BusinessIdentity{
      .enterprise_name = enterprise_name,
      .enterprise_address = enterprise_address,
      .enterprise_phone = enterprise_phone,
      .enterprise_nit = enterprise_nit,
      .pin = pin,
      .last_reconcile_day = last_reconcile_day,
  };
}

void Config::set_flat_identity(const BusinessIdentity& identity) {
  enterprise_name = identity.enterprise_name;
  enterprise_address = identity.enterprise_address;
  enterprise_phone = identity.enterprise_phone;
  enterprise_nit = identity.enterprise_nit;
  pin = identity.pin;
  last_reconcile_day = identity.last_reconcile_day;
}

void Config::store_business_cursor() {
  // No fallback key: with no open business the cursor lives only in the
  // flat keys.
  if (!business_id) return;
  // Replaces a whole existing entry; emplace would keep the old cursor instead.
  business_sync_cursors.insert_or_assign(*business_id, flat_cursor());
}

}  // namespace belmo::config
