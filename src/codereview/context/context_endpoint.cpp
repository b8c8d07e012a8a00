/*
 * Runs all configured context sources in parallel and merges their snippets into one list without
 * duplicates. Each source works in its own thread and writes only to its own slot; the slots are
 * read once all threads have ended, in the order of the source list. A source that fails costs
 * only its own snippets, and its error goes to the evidence log.
 */
#include "codereview/context/context_endpoint.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "codereview/context/checkout_context.h"
#include "codereview/context/code_index_context.h"
#include "codereview/context/review_history_memory.h"
#include "codereview/context/review_resources.h"
#include "codereview/context/session_context.h"
#include "codereview/report/evidence.h"

namespace vorn::codereview {

namespace {

size_t countSource(const std::shared_ptr<EvidenceLog>& log, const std::string& source) {
  auto all = Statuses(log);
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const EvidenceStatus& s) { return s.Source == source; }));
}

}  // namespace

Result<std::vector<ContextSnippet>> CompositeContextRetriever::Retrieve(const Context& ctx,
                                                                        RetrieveInput input) const {
  struct slot {
    std::string name;
    bool named = false;
    std::vector<ContextSnippet> snippets;
    std::optional<Error> err;
    bool recorded = false;
  };
  const RetrieveInput copy = std::move(input);
  // Sized in full before any thread starts, because the tasks keep pointers to their slots and a
  // growing vector would move them.
  std::vector<slot> slots(Retrievers.size());
  {
    // The jthread destructors join at the end of this block, so the slots are complete when the
    // code below reads them.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < Retrievers.size(); ++i) {
      const ContextRetriever* r = Retrievers[i].get();
      if (!r) continue;
      slot* s = &slots[i];
      s->name = evidenceSourceName(*r);
      s->named = dynamic_cast<const evidenceNamer*>(r) != nullptr;
      tasks.emplace_back([&ctx, &copy, r, s] {
        // Every status a source records carries its own name, so a change in that count is its own.
        const size_t before = countSource(copy.Evidence, s->name);
        auto got = r->Retrieve(ctx, copy);
        s->recorded = countSource(copy.Evidence, s->name) > before;
        if (got)
          s->snippets = std::move(*got);
        else
          s->err = got.error();
      });
    }
  }

  std::vector<ContextSnippet> joined;
  for (size_t i = 0; i < Retrievers.size(); ++i) {
    if (!Retrievers[i]) continue;
    slot& s = slots[i];
    const int n = static_cast<int>(s.snippets.size());
    joined.insert(joined.end(), std::make_move_iterator(s.snippets.begin()),
                  std::make_move_iterator(s.snippets.end()));
    // A source that logged its own status is left alone. For the others an error is recorded in
    // any case, but success only for sources with an evidence name. The count is taken before
    // duplicates are removed.
    if (s.recorded) continue;
    if (s.err) {
      Record(copy.Evidence, {.Source = s.name, .State = "unavailable", .Detail = s.err->message});
    } else if (s.named) {
      Record(copy.Evidence, {.Source = s.name, .State = n > 0 ? "ok" : "empty", .Snippets = n});
    }
  }

  std::vector<ContextSnippet> out;
  std::set<std::string> seen;
  for (auto& s : joined) {
    // The text is not part of the key, so two snippets with the same kind, reference and source
    // count as one even if their texts differ. The first wins, which favours earlier sources.
    std::string key = s.Kind + '\0' + s.Ref + '\0' + s.Source;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<const ContextRetriever> contextRetrieverFromEnv() {
  auto composite = std::make_shared<CompositeContextRetriever>();
  auto add = [&](std::shared_ptr<const ContextRetriever> r) {
    if (r) composite->Retrievers.push_back(std::move(r));
  };
  // The order here sets the order of the merged snippets. The checkout reader is added
  // unconditionally; a source whose factory gives null is left out.
  add(std::make_shared<LocalContextRetriever>());
  add(codeIndexRetrieverFromEnv());
  add(sessionContextRetrieverFromEnv());
  add(indexedContextRetrieverFromEnv());
  add(reviewHistoryRetrieverFromEnv());
  add(reviewResourceRetrieverFromEnv());
  return composite;
}

}  // namespace vorn::codereview
