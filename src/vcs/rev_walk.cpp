#include "vcs/rev_walk.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

namespace vorn::vcs {
namespace {

// The object flags git's walk keeps.
constexpr unsigned kUninteresting = 1, kSeen = 2, kAdded = 4;
// How many uninteresting commits git still takes once nothing interesting is left to walk.
constexpr int kSlop = 5;
// Beyond this many commits git's commit-graph walks faster than objects read here.
constexpr size_t kMaxParsed = 20000;

struct Node {
  const std::string* id = nullptr;
  std::optional<GitCommitObject> commit;  // set once parsed, as git parses lazily
  std::vector<Node*> parents;             // git's commit->parents: filled when parsed
  unsigned flags = 0;
  uint64_t seq = 0;  // when it joined the list: equal dates keep that order
};

class Walk {
 public:
  Walk(GitObjectReader& reader, bool first_parent) : reader_(reader), first_parent_(first_parent) {}

  std::optional<std::vector<GitCommitObject>> run(const std::vector<WalkTip>& tips) {
    // The tips in the order given, each parsed; an excluded one marks its parents at once.
    std::vector<Node*> start;
    for (const auto& tip : tips) {
      Node* n = node(tip.id);
      if (!parse(*n)) return std::nullopt;
      if (tip.excluded) {
        n->flags |= kUninteresting;
        markParentsUninteresting(*n);
      }
      if (n->flags & kSeen) continue;
      n->flags |= kSeen;
      start.push_back(n);
    }
    std::stable_sort(start.begin(), start.end(),
                     [](const Node* a, const Node* b) { return date(*a) > date(*b); });
    for (Node* n : start) insert(n);

    uint64_t last = UINT64_MAX;  // the date of the last commit listed
    int slop = kSlop;
    std::vector<Node*> listed;
    while (!list_.empty()) {
      Node* c = *list_.begin();
      list_.erase(list_.begin());
      if (c == interesting_) interesting_ = nullptr;
      if (!processParents(*c)) return std::nullopt;
      if (c->flags & kUninteresting) {
        markParentsUninteresting(*c);
        slop = stillInteresting(last, slop);
        if (slop) continue;
        break;
      }
      last = date(*c);
      listed.push_back(c);
    }
    // A commit listed before a later step found it reachable from an excluded tip is not shown.
    std::vector<GitCommitObject> out;
    for (Node* n : listed)
      if (!(n->flags & kUninteresting)) out.push_back(*n->commit);
    return out;
  }

 private:
  struct Order {
    bool operator()(const Node* a, const Node* b) const {
      if (date(*a) != date(*b)) return date(*a) > date(*b);
      return a->seq < b->seq;
    }
  };

  static uint64_t date(const Node& n) { return *n.commit->date; }

  Node* node(const std::string& id) {
    auto [it, fresh] = nodes_.try_emplace(id);
    if (fresh) it->second.id = &it->first;
    return &it->second;
  }

  bool parse(Node& n) {
    if (n.commit) return true;
    if (++parsed_ > kMaxParsed) return false;
    auto c = reader_.commit(*n.id);
    if (!c || !c->date) return false;
    std::vector<std::string> sorted = c->parents;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    n.commit = std::move(*c);
    n.parents.reserve(n.commit->parents.size());
    for (const auto& p : n.commit->parents) n.parents.push_back(node(p));
    return true;
  }

  // git's commit_list_insert_by_date: after every entry of the same or a later date.
  void insert(Node* n) {
    n->seq = seq_++;
    list_.insert(n);
  }

  // Marks what the parsed commits below n reach as uninteresting, as far as they are parsed.
  void markParentsUninteresting(Node& n) {
    std::vector<Node*> pending;
    auto markOne = [&](Node* p) {
      if (p->flags & kUninteresting) return;
      p->flags |= kUninteresting;
      if (p->commit && !p->parents.empty()) pending.push_back(p);
    };
    for (Node* p : n.parents) markOne(p);
    while (!pending.empty()) {
      Node* at = pending.back();
      pending.pop_back();
      for (Node* p : at->parents) markOne(p);
    }
  }

  bool processParents(Node& c) {
    if (c.flags & kAdded) return true;
    c.flags |= kAdded;
    if (c.flags & kUninteresting) {
      for (Node* p : c.parents) {
        p->flags |= kUninteresting;
        if (!parse(*p)) return false;  // git skips it; that is git's to do
        if (!p->parents.empty()) markParentsUninteresting(*p);
        if (p->flags & kSeen) continue;
        p->flags |= kSeen;
        insert(p);
      }
      return true;
    }
    for (Node* p : c.parents) {
      if (!parse(*p)) return false;
      if (!(p->flags & kSeen)) {
        p->flags |= kSeen;
        insert(p);
      }
      if (first_parent_) break;
    }
    return true;
  }

  bool everybodyUninteresting() {
    if (interesting_ && !(interesting_->flags & kUninteresting)) return false;
    for (Node* n : list_)
      if (!(n->flags & kUninteresting)) {
        interesting_ = n;
        return false;
      }
    return true;
  }

  int stillInteresting(uint64_t last, int slop) {
    if (list_.empty()) return 0;
    if (last <= date(**list_.begin())) return kSlop;
    if (!everybodyUninteresting()) return kSlop;
    return slop - 1;
  }

  GitObjectReader& reader_;
  bool first_parent_;
  std::unordered_map<std::string, Node> nodes_;
  std::set<Node*, Order> list_;
  Node* interesting_ = nullptr;
  uint64_t seq_ = 0;
  size_t parsed_ = 0;
};

}  // namespace

std::optional<std::vector<GitCommitObject>> LimitedWalk(GitObjectReader& reader,
                                                        const std::vector<WalkTip>& tips, bool first_parent) {
  return Walk(reader, first_parent).run(tips);
}

}  // namespace vorn::vcs
