// The first-send stamps of the direct pushes, committed in groups. A push
// writes its sale's stamp (sale_stock_effects.first_sent_at, which the stock
// count's re-deduction reads) durably before its request leaves; at a busy
// till several pushes want that one small write at once, and each commit
// waits for the disk while holding the file's write gate, which the next
// sale waits for. So the stamps go in groups: the first push that finds no
// stamp commit running writes, in one transaction, the stamps of every push
// waiting at that moment (its own included); the pushes that come meanwhile
// wait for it to end and form the next group. A push returns only once the
// commit that holds its stamp has returned: its request never leaves before
// its stamp is on the disk. A sale that create_sale records for its own
// push has its stamp written in its own transaction (record_sale.cpp): that
// push skips the group.
//
// A group holds only the pushes of one database file (`file`, an address
// that names it, such as its pool's): a push of another file waits for the
// next group.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sales {

// Writes the stamps of `sale_ids` in one durable commit; none, or the text
// of why they could not be written.
using StampCommit = std::function<std::optional<std::string>(const std::vector<std::string>& sale_ids)>;

class StampGroups {
 public:
  StampGroups();
  ~StampGroups();
  StampGroups(const StampGroups&) = delete;
  StampGroups& operator=(const StampGroups&) = delete;

  // Returns once a commit holding the stamp of `sale_id` has returned, with
  // its error (none when it was written). `commit` is called only if this
  // push leads its group, with the ids of the whole group; an exception out
  // of it reaches this caller once every member of the group was told it
  // failed.
  std::optional<std::string> stamp(const void* file, const std::string& sale_id, const StampCommit& commit);

  // The pushes waiting for a group to take them now (not the ones whose
  // commit is running).
  std::size_t waiting() const;

 private:
  struct Member;
  struct State;
  std::unique_ptr<State> state_;
};

// The process's groups, one for every database file.
StampGroups& stamp_groups();

}  // namespace belmo::sales
