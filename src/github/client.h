#pragma once
// A small client of GitHub's REST API (version 2022-11-28): the open pull request of a branch,
// issue comments (list, create, update, upsert by a marker) and inline review comments.
// The GitHub token goes only to GitHub: a client exists for github.com, or for every host when
// VORN_GITHUB_API_URL names the API to use; any other host gets no client.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace vorn::github {

inline constexpr std::string_view kPublicWebHost = "github.com";
inline constexpr std::string_view kPublicAPIBaseURL = "https://api.github.com";
inline constexpr std::chrono::seconds kTimeout{30};
inline constexpr size_t kMaxReplyBytes = 1 << 20;

struct PullRequest {
  int64_t Number = 0;
  std::string URL;  // web address
  std::string State;
  bool Merged = false;
  std::string Body;
  std::string HeadRefName;  // not filled by this client
  std::string BaseRefName;  // the branch it would merge into ("base.ref")
};

struct IssueComment {
  int64_t ID = 0;
  std::string URL;  // web address
  std::string Body;
};

// The query of FindPullRequestByHead; Owner, Repo and HeadBranch are read, Host picks the client.
struct CreatePullRequestOptions {
  std::string Host;
  std::string Owner;
  std::string Repo;
  std::string BaseBranch;
  std::string HeadBranch;
  std::string Title;
  std::string Body;
};

struct IssueCommentOptions {
  std::string Owner;
  std::string Repo;
  int64_t Number = 0;  // issue or pull request number
  std::string Body;
  std::string Marker;
};

struct PullRequestReviewCommentOptions {
  std::string Owner;
  std::string Repo;
  int64_t Number = 0;
  std::string Body;
  std::string CommitID;
  std::string Path;
  int64_t Line = 0;
  std::string Side;  // "RIGHT" when blank
};

class Client {
 public:
  // The absent client; every operation on it fails with "github client is required".
  Client() = default;

  explicit operator bool() const { return http_ != nullptr; }
  const std::string& BaseURL() const { return baseURL_; }

  Result<std::optional<PullRequest>> FindPullRequestByHead(std::stop_token stop,
                                                           const CreatePullRequestOptions& opts,
                                                           std::string_view state) const;
  // The open pull request of the head branch.
  Result<std::optional<PullRequest>> FindPullRequest(std::stop_token stop,
                                                     const CreatePullRequestOptions& opts) const;
  // The first 100 comments, oldest first.
  Result<std::vector<IssueComment>> ListIssueComments(std::stop_token stop,
                                                      const IssueCommentOptions& opts) const;
  Result<IssueComment> CreateIssueComment(std::stop_token stop, const IssueCommentOptions& opts) const;
  Result<IssueComment> UpdateIssueComment(std::stop_token stop, const IssueCommentOptions& opts,
                                          int64_t commentID) const;
  // Replaces the first listed comment of the token's own user that contains the marker; else
  // (or with a blank marker) creates a comment.
  Result<IssueComment> UpsertIssueComment(std::stop_token stop, const IssueCommentOptions& opts) const;
  Status CreatePullRequestReviewComment(std::stop_token stop,
                                        const PullRequestReviewCommentOptions& opts) const;

 private:
  friend Client NewClientWithToken(std::string_view host, std::string_view token,
                                   std::shared_ptr<const base::http::Client> http);

  Result<base::http::Request> request(std::string_view method, std::string_view endpoint,
                                      std::optional<std::string> body) const;
  // The 2xx reply body.
  Result<std::string> do_(std::stop_token stop, const base::http::Request& req) const;
  Result<int64_t> viewerID(std::stop_token stop) const;
  // The first 100 comments; userIDs, when given, receives each one's author id (0 when none).
  Result<std::vector<IssueComment>> listComments(std::stop_token stop, const IssueCommentOptions& opts,
                                                 std::vector<int64_t>* userIDs) const;

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<const base::http::Client> http_;
};

// A client for the host with the GitHub token of the token store (its error unchanged); the absent
// client, without looking up a token, for a host that is not GitHub's (see apiBaseURL).
Result<Client> NewClient(std::string_view host);
// http nullptr: a client with a 30-second time-out. Absent for a host that is not GitHub's.
Client NewClientWithToken(std::string_view host, std::string_view token,
                          std::shared_ptr<const base::http::Client> http = nullptr);
// VORN_GITHUB_API_URL (no trailing "/") when set; GitHub's public API for an empty host or
// github.com (any case); "" for any other host.
std::string apiBaseURL(std::string_view host);

}  // namespace vorn::github
