// Putting the history's business days back in line after a void or the undo
// of a rejected void: a day whose sale rows are still in sales.sqlite is
// recomputed and sent back to reconciliation; a compacted day touched by a
// void carries the mark "VOID_AFTER_COMPACTION" until a background recompute
// rebuilds it from the backend's detail of that day.
//
// Blocking; call from a task thread. `spawn_recompute_compacted_days` returns
// at once.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <expected>
#include <string_view>

namespace belmo::sales {

inline constexpr std::string_view kVoidAfterCompaction = "VOID_AFTER_COMPACTION";

// Recomputes the day's totals from its remaining sale rows and moves a
// 'verified' or 'mismatch' day back to 'archived' with verified_at cleared.
std::expected<void, http::CommandError> reopen_day_for_reconcile(const db::SharedPool& history_pool,
                                                                 std::string_view business_day);

// Marks a compacted day; true when a row changed. A failure is printed
// ("marcar día compactado") and gives Unknown.
std::expected<bool, http::CommandError> mark_compacted_day(const db::SharedPool& history_pool,
                                                           std::string_view business_day);

// Rebuilds every marked compacted day from the backend's detail and clears
// its mark; failures are printed and the day stays marked.
void recompute_compacted_day(const db::SharedPool& history_pool);

// recompute_compacted_day as a background task of the open business.
void spawn_recompute_compacted_days(db::SharedPool history_pool);

}  // namespace belmo::sales
