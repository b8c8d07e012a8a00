/*
 * Stores each range as its own JSON file in a directory under the vorn home and reads them back in
 * time order. KeepRange writes a file, while KeptRanges and KeptRepoRoots both scan the whole
 * directory through allKept. A range stays listed until DropKeptRange removes its file, so callers
 * drop it once it has been dealt with.
 */
#include "capture/orchestrator/kept.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/home.h"

namespace vorn::capture::orchestrator {
namespace {

constexpr size_t kMaxKeptFileBytes = 64 * 1024;

Result<std::string> keptDir() {
  auto home = storage::DefaultDir();
  if (!home) return Fail(home.error());
  return base::path::Join({*home, "capture-kept"});
}

// Every kept range, oldest first; unreadable files are skipped.
std::vector<KeptRange> allKept() {
  std::vector<KeptRange> out;
  auto dir = keptDir();
  if (!dir) return out;
  auto entries = base::files::ReadDir(*dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.ends_with(".json")) names.push_back(e.name);
  // Names start with a millisecond count and end in a fixed-length id, so a shorter name has fewer
  // digits and is older. Plain text order would put "1000-" before "999-". Ranges kept in the same
  // millisecond are ordered by their random ids.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& name : names) {
    std::string path = base::path::Join({*dir, name});
    auto text = base::files::ReadRegularLimit(path, kMaxKeptFileBytes);
    if (!text) continue;
    auto j = base::json::Parse(*text);
    if (!j || !j->is_object()) continue;
    // A missing key or a value of another type reads as an empty string, which the check at the
    // end of the loop turns into a skip for root and head. An empty base is let through because it
    // has a meaning of its own.
    auto str = [&](const char* key) {
      auto it = j->find(key);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    KeptRange r;
    r.RepoRoot = str("repoRoot");
    r.Base = str("base");
    r.Head = str("head");
    if (auto t = j->find("tools"); t != j->end() && t->is_array())
      for (const auto& v : *t)
        if (v.is_string()) r.Tools.push_back(v.get<std::string>());
    r.File = path;
    if (!r.RepoRoot.empty() && !r.Head.empty()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Status KeepRange(const KeptRange& r) {
  auto dir = keptDir();
  if (!dir) return Fail(dir.error());
  // Owner-only access, matching the 0600 of the files, as they hold repository paths.
  if (auto st = base::files::MkdirAll(*dir, 0700); !st) return st;
  // The random id keeps two ranges stored in the same millisecond from sharing a file name.
  auto id = base::crypto::UUIDv4();
  if (!id) return Fail(id.error());
  base::json::OJson j = {{"repoRoot", r.RepoRoot}, {"base", r.Base}, {"head", r.Head}, {"tools", r.Tools}};
  auto text = base::json::Encode(j);
  if (!text) return Fail(text.error());
  // Named by time, so a directory listing is the order they were kept in.
  std::string name = std::to_string(base::timeutil::NowMillis()) + "-" + *id + ".json";
  return base::files::WriteAtomic(base::path::Join({*dir, name}), *text, 0600);
}

std::vector<KeptRange> KeptRanges(const std::string& repoRoot) {
  std::vector<KeptRange> out;
  for (auto& r : allKept())
    if (r.RepoRoot == repoRoot) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> KeptRepoRoots() {
  std::vector<std::string> roots;
  for (const auto& r : allKept())
    if (std::find(roots.begin(), roots.end(), r.RepoRoot) == roots.end()) roots.push_back(r.RepoRoot);
  return roots;
}

void DropKeptRange(const KeptRange& r) {
  // A range that did not come from KeptRanges has no File, and dropping it does nothing.
  if (!r.File.empty()) (void)base::files::Remove(r.File);  // a range left behind is read again, not lost
}

}  // namespace vorn::capture::orchestrator
