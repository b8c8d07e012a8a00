/*
 * Resolves cited labels by building three lookup maps, over the brief's citation refs, the brief's
 * catalog entries and the built-in catalog, and taking the first map that knows the label. A hit
 * in the refs becomes a record through resolvedSourceFromRef; a hit in either catalog goes through
 * resolvedSourceFromCatalog. The maps hold pointers into the brief and the built-in catalog, so
 * both must stay unchanged while labels are resolved.
 */
#include "codereview/context/sources.h"

#include <map>
#include <set>

#include "base/strings.h"
#include "codereview/context/catalog.h"
#include "codereview/policy/options.h"

namespace vorn::codereview {

using base::TrimSpace;

// Exact kinds are settled before the substring test. A kind in neither list is opaque only if it
// contains "resource" or "reference": "web_resource" is, "indexed_code" is not.
bool sourceRefOpaque(std::string_view kind_in) {
  const std::string kind = TrimSpace(kind_in);
  if (kind == "code" || kind == "local" || kind == "policy" || kind == "session") return false;
  if (kind == "catalog" || kind == "resource" || kind == "reference") return true;
  return kind.find("resource") != std::string::npos || kind.find("reference") != std::string::npos;
}

std::string publisherForSourceRef(const SourceRef& ref) {
  // An explicit publisher beats everything derived. The kind comes next, and the URL host is tried
  // only for kinds that do not settle it.
  if (std::string p = TrimSpace(ref.Publisher); !p.empty()) return p;
  const std::string kind = TrimSpace(ref.Kind);
  if (kind == "local" || kind == "policy") return "local";
  if (kind == "session") return "session";
  if (kind == "code" || kind == "indexed_code") return "indexed";
  if (std::string p = publisherFromURLHost(ref.URL); !p.empty()) return p;
  const std::string source = TrimSpace(ref.Source);
  if (base::EqualFold(source, "local")) return "local";
  if (source.starts_with("turbopuffer:")) return "indexed";
  return "unknown";
}

ResolvedSource resolvedSourceFromRef(const SourceRef& ref) {
  ResolvedSource r;
  r.Kind = TrimSpace(ref.Kind);
  r.Opaque = sourceRefOpaque(r.Kind);
  r.Publisher = publisherForSourceRef(ref);
  r.ID = TrimSpace(ref.ID);
  r.File = TrimSpace(ref.File);
  r.URL = TrimSpace(ref.URL);
  r.StartLine = ref.StartLine;
  r.EndLine = ref.EndLine;
  if (std::string title = TrimSpace(ref.Title); !title.empty()) {
    r.Ref = title;
  } else if (!ref.File.empty() && ref.StartLine > 0) {
    r.Ref = ref.File + ":" + std::to_string(ref.StartLine);
  } else {
    r.Ref = r.ID;
  }
  return r;
}

ResolvedSource resolvedSourceFromCatalog(const SourceBrief& entry, const Source& source) {
  ResolvedSource r;
  r.Kind = "catalog";
  r.Opaque = true;
  r.ID = TrimSpace(entry.ID);
  r.Publisher = firstNonEmpty({entry.Publisher, source.Publisher});
  if (r.Publisher.empty()) r.Publisher = publisherFromURLHost(source.URL);
  r.Ref = TrimSpace(source.Title);
  r.URL = TrimSpace(source.URL);
  return r;
}

std::vector<ResolvedSource> resolveSourceLabels(const std::vector<std::string>& labels,
                                                const ReviewBrief& brief) {
  // Assignment lets a later ref or entry with the same ID replace an earlier one, while emplace on
  // the built-in map keeps the first.
  std::map<std::string, const SourceRef*, std::less<>> refs;
  for (const auto& ref : brief.SourceRefs) {
    if (std::string id = TrimSpace(ref.ID); !id.empty()) refs[id] = &ref;
  }
  std::map<std::string, const SourceBrief*, std::less<>> entries;
  for (const auto& entry : brief.SourceCatalog) {
    if (std::string id = TrimSpace(entry.ID); !id.empty()) entries[id] = &entry;
  }
  std::map<std::string, const Source*, std::less<>> builtin;
  for (const auto& source : sourceCatalog()) builtin.emplace(source.ID, &source);

  std::vector<ResolvedSource> out;
  std::set<std::string, std::less<>> done;
  for (const auto& raw : labels) {
    const std::string label = TrimSpace(raw);
    if (label.empty() || done.contains(label)) continue;
    done.insert(label);
    if (auto it = refs.find(label); it != refs.end()) {
      out.push_back(resolvedSourceFromRef(*it->second));
    } else if (auto e = entries.find(label); e != entries.end()) {
      // A brief entry unknown to the built-in catalog is paired with an empty Source, so its
      // record has an ID but a blank Ref and URL.
      auto b = builtin.find(TrimSpace(e->second->ID));
      out.push_back(resolvedSourceFromCatalog(*e->second, b != builtin.end() ? *b->second : Source{}));
    } else if (auto b = builtin.find(label); b != builtin.end()) {
      const Source& s = *b->second;
      out.push_back(resolvedSourceFromCatalog(SourceBrief{s.ID, s.Publisher, s.Scopes}, s));
    }
  }
  return out;
}

}  // namespace vorn::codereview
