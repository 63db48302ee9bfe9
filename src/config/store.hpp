// The settings store CONFIG: the one `Config` of the process and the path of
// its config.toml, behind one blocking lock held for the whole of each
// operation, writing the file included. Readers take a complete copy with
// `config_snapshot`; every change goes through an operation of this layer
// (or `update_config`), which writes the whole record back.
//
// Callable from any thread. No operation waits for anything else while it
// holds the lock, and none takes another lock inside it; callers must not
// call back into the store from inside `update_config`.
//
// The store is created on first use (in practice `load_config` at start-up);
// creation needs the process globals (shell/globals.hpp) and ends the process
// with "App handle not set", "Failed to get app dir: …", "Failed to create
// config dir: …" or "Failed to create config file: …".
#pragma once

#include "config/config.hpp"

#include <filesystem>
#include <functional>

namespace belmo::config {

struct ConfigLocation {
  Config fresh;
  std::filesystem::path path;  // <application folder>/config.toml
};

// Finds the settings folder and config.toml, creating the folder and an
// empty file (owner-only) when missing; reads nothing. Used when the store
// is created.
ConfigLocation config_path();

// Reads config.toml into the store and brings older files up to date (the
// device id, the per-business cursor and identity of the open business, the
// bootstrapped marks), saving after each repair. A file that cannot be read
// is kept aside as config.toml.unreadable-<UTC time> before the fresh record
// is written over it. Called once at start-up, before the databases open.
void load_config();

// Writes the record to config.toml: the text goes to config.toml.tmp
// (mode 0600), is flushed to disk and then renamed over config.toml. A
// failure prints one red line and leaves config.toml as it was. Only for
// the operations of this layer, with the lock held.
void save_config(const Config& config, const std::filesystem::path& path);

// A complete, independent copy of the record, taken under the lock.
Config config_snapshot();

// The record's `business_id` alone, the same as the snapshot's, without
// copying the rest.
std::optional<std::string> config_business_id();

// Runs `change` on the record under the lock and saves when it returns true,
// before the lock is released. For setters that live outside this layer
// (the first-download back-off); `change` must not block or call the store.
void update_config(const std::function<bool(Config&)>& change);

// Runs `change` on the record under the lock without saving: a change it
// made (it returns true) reaches config.toml with the next save of any
// operation. Only for values whose loss with the process costs a repeat and
// nothing else (the pull's cursor: lost, the events are fetched again and
// the applied-event ledger skips them; the acknowledged sequence taken back
// after the server refused it: lost, the stored one stays a little ahead).
void update_config_unsaved(const std::function<bool(Config&)>& change);

// Saves the record if a change of update_config_unsaved has not been
// written yet (nothing when the store was never created).
void save_unsaved_changes();

namespace testing {
// Drops the store so the next use creates it again from the current
// globals. Tests only; never while another thread uses the store.
void reset_config();
// Called by every save after config.toml.tmp is written and flushed and
// before the rename; empty to remove.
void set_before_rename_hook(std::function<void(const std::filesystem::path& tmp)> hook);
}  // namespace testing

}  // namespace belmo::config
