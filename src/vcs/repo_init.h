#pragma once
// Bringing a repository into the system: the store row, the initialised-roots list, the
// ".vorn/" exclude line and the user identity, explicitly (init) or implicitly (every command).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "storage/writer.h"
#include "vcs/repo_lookup.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct InitOptions {
  std::string Name;
  std::string Email;
  bool Interactive = false;
  std::istream* In = nullptr;   // standard input when null
  std::ostream* Out = nullptr;  // standard output when null
};

struct InitResult {
  RepoInfo Repo;
  bool Initialized = false;  // not initialised before this call
  std::string Output;        // always empty
  std::string IdentityName;
  std::string IdentityEmail;
  bool IdentityApplied = false;  // config.json written by this call
};

struct EnsureReadyResult : InitResult {
  bool Prepared = false;  // this call initialised the repository
};

struct RepairResult {
  RepoInfo Repo;
  std::optional<std::vector<std::string>> Actions;  // never filled: null in JSON
  std::vector<std::string> Warnings;                // left out of JSON when empty
};

// InitAtPath for the working directory.
Result<InitResult> InitWithOptions(const Service& svc, Context ctx, const InitOptions& opts);
Result<InitResult> InitAtPath(const Service& svc, Context ctx, const std::string& start_path,
                              const InitOptions& opts);
// Outside a repository: an empty result and no error. An initialised repository is only
// resolved; a fresh one is initialised without identity prompts.
Result<EnsureReadyResult> EnsureReadyRepo(const Service& svc, Context ctx, const std::string& start_path);
struct RepoRootLookup {
  std::string root;
  bool found = false;
};
Result<RepoRootLookup> repoRootFromPath(const Service& svc, Context ctx, const std::string& start_path);

struct IdentityChoice {
  std::string name;
  std::string email;
  bool applied = false;
};
Result<IdentityChoice> ensureIdentity(const Service& svc, Context ctx, const std::string& repo_root,
                                      const InitOptions& opts);
// `git config <name>` in dir, else `git config --global <name>`, else "".
std::string gitConfigValue(const Service& svc, Context ctx, const std::string& dir, const std::string& name);
Result<std::string> promptRequiredValue(std::istream& in, std::ostream& out, std::string_view label,
                                        std::string_view current);
// Bold cyan unless NO_COLOR is set or TERM is dumb.
std::string promptFocus(std::string_view text);

Status ensureVORNInternalIgnored(const Service& svc, Context ctx, const std::string& repo_root);

bool RevisionExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view rev);
Result<RepairResult> RepairWorkflow(const Service& svc, Context ctx);
base::json::OJson ToJSON(const RepairResult& result);

// DefaultBranch when present and not blank, else "main".
std::string defaultBaseBranch(const RepoInfo& repo);

}  // namespace vorn::vcs
