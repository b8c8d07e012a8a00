/*
 * Turns an artifact into a readable JSON file in the reviews folder under the storage home, and
 * returns its path. Callers enter with an artifact, its JSON or finished text, and each form feeds
 * the next until the text is written. The artifact itself then serves only to name the file.
 */
#include <cctype>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "publication/publication.h"
#include "storage/home.h"

namespace vorn::publication {
namespace {

// Counted in bytes before ".json" is added, so a file name is at most 125 bytes.
constexpr size_t maxLocalArtifactName = 120;

}  // namespace

std::string sanitizeArtifactName(std::string_view value) {
  std::string in = base::TrimSpace(value);
  std::string out;
  bool inRun = false;
  for (char c : in) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      // A run of unkept bytes gives one dash: "fix: a/b" becomes "fix-a-b".
      out += '-';
      inRun = true;
    }
  }
  // Dropping leading dots and dashes keeps the name from being hidden or climbing folders: "../x"
  // becomes "..-x", then "x".
  out = base::TrimRight(base::TrimLeft(out, ".-"), ".-");
  if (out.empty()) return "review";
  if (out.size() > maxLocalArtifactName) out.resize(maxLocalArtifactName);
  return out;
}

std::string localArtifactFilename(const Artifact& artifact) {
  std::string name;
  // The first candidate that is not blank wins, so an artifact without a ReviewID is named by its
  // head commit.
  for (const std::string& candidate : {artifact.ReviewID, artifact.Bundle.Push.HeadCommitID,
                                       std::to_string(artifact.Bundle.CreatedAt), std::string("review")}) {
    name = base::TrimSpace(candidate);
    if (!name.empty()) break;
  }
  return sanitizeArtifactName(name) + ".json";
}

vorn::Result<std::string> WriteLocalArtifact(const Artifact& artifact) {
  return writeLocalArtifact(artifact, cloud::ToJSON(artifact));
}

vorn::Result<std::string> writeLocalArtifact(const Artifact& artifact, const base::json::OJson& json) {
  auto text = base::json::EncodeFile(json);
  if (!text) return Fail(Wrap("marshal local review artifact", text.error()));
  return writeLocalText(artifact, *text);
}

// The queue calls this directly with text it has already encoded, which avoids a second encoding
// of a large artifact.
vorn::Result<std::string> writeLocalText(const Artifact& artifact, const std::string& text) {
  auto home = storage::DefaultDir();
  if (!home) return home;
  const std::string dir = *home + "/reviews";
  if (auto st = base::files::MkdirAll(dir, 0755); !st)
    return Fail(Wrap("create local review artifact dir", st.error()));
  // Artifacts that yield the same name share this path, so a later write replaces the earlier
  // copy.
  const std::string path = dir + "/" + localArtifactFilename(artifact);
  // A readable copy: the outbox item is the artifact's durable record.
  if (auto st = base::files::WriteAtomicUnsynced(path, text, 0600); !st)
    return Fail(Wrap("write local review artifact", st.error()));
  return path;
}

}  // namespace vorn::publication
