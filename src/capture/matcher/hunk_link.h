#pragma once
// The link between one pushed hunk and the agent edit that wrote it, as the matcher hands it
// to staging, session attachment and upload.
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vorn::capture::matcher {

struct HunkLink {
  std::string HunkID;  // "<commit>:<path>:1-<added lines>"
  std::string SessionID;
  std::string EventFingerprint;
  int Tier = 0;  // 0 for a human hunk
  double Confidence = 0;
  std::string Authorship;  // "agent", "unknown" or "human"
  std::string Tool;
  std::string Model;
};

// Keys "hunkID", "sessionID", "eventFingerprint", "tier", "confidence", "authorship", "tool",
// "model" in this order; empty session id, fingerprint, tool and model are left out.
base::json::OJson ToJSON(const HunkLink& link);
// Lenient: unknown keys are ignored, missing or null ones give zero values; a wrong type fails.
Result<HunkLink> HunkLinkFromJSON(const base::json::Json& value);

}  // namespace vorn::capture::matcher
