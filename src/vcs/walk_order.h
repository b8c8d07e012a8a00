#pragma once
// The order git's revision walk gives a set of commits it lists, so that a set split in memory
// from one walk of many refs lists as git would list it for one of them.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorn::vcs {

// The commits reachable from tip through those find knows (find(id) gives a record with Parents
// and Time, the committer time, or null outside the set), newest first, as `git rev-list` lists
// that set when it is what tip has and its exclusions do not: git takes the newest committer
// time first, and among equal times the commit it met first; a commit's parents are met in
// their order when it is taken.
template <class Find>
std::vector<std::string> WalkOrder(const std::string& tip, Find&& find) {
  std::vector<std::string> order;
  std::set<std::tuple<int64_t, uint64_t, std::string_view>> queue;  // (-time, met, id)
  std::set<std::string_view> met;
  uint64_t seq = 0;
  auto meet = [&](const std::string& id) {
    const auto* c = find(id);
    if (!c || !met.insert(id).second) return;
    queue.emplace(-static_cast<int64_t>(c->Time), seq++, std::string_view(id));
  };
  meet(tip);
  while (!queue.empty()) {
    const std::string id(std::get<2>(*queue.begin()));
    queue.erase(queue.begin());
    const auto* c = find(id);
    order.push_back(id);
    for (const auto& p : c->Parents) meet(p);
  }
  return order;
}

}  // namespace vorn::vcs
