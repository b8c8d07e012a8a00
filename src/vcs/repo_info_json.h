#pragma once
// RepoInfo as JSON: the field names as keys, absent optionals as null.
#include "base/json.h"
#include "vcs/service.h"

namespace vorn::vcs {

inline base::json::OJson ToJSON(const RepoInfo& info) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? base::json::OJson(*v) : base::json::OJson(nullptr);
  };
  base::json::OJson j = base::json::OJson::object();
  j["RootPath"] = info.RootPath;
  j["GitCommonDir"] = info.GitCommonDir;
  j["GitDir"] = info.GitDir;
  j["Backend"] = info.Backend;
  j["DefaultRemote"] = opt(info.DefaultRemote);
  j["DefaultBranch"] = opt(info.DefaultBranch);
  j["AuthoringBase"] = opt(info.AuthoringBase);
  j["RemoteURL"] = opt(info.RemoteURL);
  j["BranchName"] = opt(info.BranchName);
  return j;
}

}  // namespace vorn::vcs
