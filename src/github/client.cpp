/*
 * Composes GitHub REST calls, sends them and turns the replies into the header's structs or an
 * error that names the operation. A call runs through request(), which refuses a blank token and
 * builds URL, headers and body, then do_(), which lets only a 2xx body through, then Decode and a
 * field reader; creating a review comment stops after do_(). The public operations test the client
 * first, because do_() uses http_ without a check and the private helpers rely on their callers
 * for it. The methods are const and keep nothing between calls, so an upsert lists the comments
 * anew each time.
 */
#include "github/client.h"

#include <cstdlib>

#include "authstore/github_token.h"
#include "base/json.h"
#include "base/strings.h"
#include "version/version.h"

namespace vorn::github {

using base::TrimSpace;
using base::http::PathEscape;
using base::http::QueryEscape;
using base::json::Json;
using base::json::ReadInt;
using base::json::ReadString;

namespace {

constexpr std::string_view kAuthAdvice =
    "Run `vorn auth login` to refresh stored credentials or set GH_TOKEN/GITHUB_TOKEN";

// An unset variable and an empty one both give "", so callers cannot tell them apart. The null
// test is needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error ClientRequired() { return Err("github client is required"); }

// Any non-blank VORN_MCP picks the MCP wording, even "0"; that text leaves out the environment
// variables and speaks of a terminal instead.
Error tokenError() {
  if (!TrimSpace(Env("VORN_MCP")).empty()) {
    return Err(
        "github token is not configured for MCP: run `vorn auth login` in a terminal, then retry the MCP "
        "tool");
  }
  return Err("github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN");
}

// Owner and repository are escaped one at a time and the slashes added afterwards, so the
// separators themselves stay unescaped.
std::string Repo(std::string_view owner, std::string_view repo) {
  return "/repos/" + PathEscape(owner) + "/" + PathEscape(repo);
}

// The key is a label the caller picks: a real field such as "user", or a word such as "pulls" for
// a whole reply that has no field name.
Error TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Err("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
             " of type " + std::string(want));
}

// userID, when given, receives the author's user id (0 when the comment names none).
Result<IssueComment> DecodeComment(const Json& v, int64_t* userID = nullptr) {
  // A JSON null passes this test and goes on to the field readers; a number, string or array is
  // refused here.
  if (!v.is_object() && !v.is_null()) return Fail(TypeError("comment", v, "object"));
  IssueComment r;
  if (auto st = ReadInt(v, "id", r.ID); !st) return Fail(st.error());
  if (auto st = ReadString(v, "html_url", r.URL); !st) return Fail(st.error());
  if (auto st = ReadString(v, "body", r.Body); !st) return Fail(st.error());
  r.URL = TrimSpace(r.URL);
  // A null value can get this far, and only an object can be searched for "user".
  if (v.is_object()) {
    // A missing or null author is no error and leaves *userID as the caller set it, so a caller
    // that wants 0 for "none" must start it at 0.
    auto it = v.find("user");
    if (it != v.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(TypeError("user", *it, "object"));
      // Read into a local first, so a malformed id returns an error without touching the caller's
      // variable.
      int64_t id = 0;
      if (auto st = ReadInt(*it, "id", id); !st) return Fail(st.error());
      if (userID != nullptr) *userID = id;
    }
  }
  return r;
}

Result<Json> Decode(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return Fail(Wrap("decode github response", parsed.error()));
  return parsed;
}

}  // namespace

// The environment variable is looked at before the host and wins for every host. Endpoints begin
// with "/", so the base must end without one: a base ending in "/v3/" is cut to "/v3", and "/user"
// then gives "/v3/user".
std::string apiBaseURL(std::string_view host) {
  std::string env = TrimSpace(Env("VORN_GITHUB_API_URL"));
  if (!env.empty()) return base::TrimRight(env, "/");
  std::string h = TrimSpace(host);
  if (h.empty() || base::EqualFold(h, kPublicWebHost)) return std::string(kPublicAPIBaseURL);
  // Any other host would receive the user's GitHub token: no API for it.
  return "";
}

Client NewClientWithToken(std::string_view host, std::string_view token,
                          std::shared_ptr<const base::http::Client> http) {
  Client c;
  std::string base = apiBaseURL(host);
  // The client returned here has no http_, which is what makes it test false; the token is not
  // stored in it.
  if (base.empty()) return c;
  // A client passed in is used as it stands: the time-out and user agent below are set only on one
  // built here.
  if (!http) {
    base::http::ClientOptions opts;
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
    opts.user_agent = "vorn/" + version::Current();
    http = std::make_shared<const base::http::Client>(opts);
  }
  c.baseURL_ = std::move(base);
  // A blank token still gives a client that tests true; the failure comes later, from request(),
  // before anything is sent.
  c.token_ = TrimSpace(token);
  c.http_ = std::move(http);
  return c;
}

Result<Client> NewClient(std::string_view host) {
  // Decide the host first, so a host that gets no client never touches the credential store.
  if (apiBaseURL(host).empty()) return Client();
  auto token = authstore::GitHubAccessTokenWithSource();
  if (!token) return Fail(token.error());
  return NewClientWithToken(host, token->token);
}

// Needs a client with a base URL and an endpoint that begins with "/", since the two are joined as
// they are. Without a body no Content-Type header is added.
Result<base::http::Request> Client::request(std::string_view method, std::string_view endpoint,
                                            std::optional<std::string> body) const {
  if (TrimSpace(token_).empty()) return Fail(tokenError());
  base::http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(endpoint);
  // 1 << 20 is 1,048,576 bytes, set alike for each reply; a full page of 100 comments has about 10
  // KB for each.
  req.max_response_bytes = kMaxReplyBytes;
  req.larger_reply_fails = true;
  // A comment's body (the review of the user's code) goes to the API's own origin only.
  req.same_origin_redirects = true;
  req.headers = {{"Accept", "application/vnd.github+json"},
                 {"Authorization", "Bearer " + token_},
                 {"X-GitHub-Api-Version", "2022-11-28"}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  return req;
}

// The stop token is read once, before sending. Do() is not given it, so a stop asked for during a
// call takes effect at the next do_() of the same operation.
Result<std::string> Client::do_(std::stop_token stop, const base::http::Request& req) const {
  if (stop.stop_requested()) return Fail(Cancelled());
  auto resp = http_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  // Masking comes before the text is parsed or quoted, so the message taken out of the JSON below
  // comes from masked text too.
  std::string text = base::http::MaskSecrets(TrimSpace(resp->body), {token_});
  if (resp->status == 401 || resp->status == 403) {
    std::string detail = text;
    if (!text.empty()) {
      // GitHub's errors are JSON objects with a "message". A 401 with {"message":"Bad
      // credentials"} ends in "Bad credentials" plus the advice; a reply that is not such an
      // object, or whose message is blank, is quoted whole.
      if (auto parsed = base::json::Parse(text); parsed && parsed->is_object()) {
        std::string message = TrimSpace(base::json::StringOr(*parsed, "message"));
        if (!message.empty()) detail = message;
      }
    }
    std::string msg = "github auth failed: status " + resp->status_text;
    if (!detail.empty()) msg += ": " + detail;
    return Fail(msg + ". " + std::string(kAuthAdvice));
  }
  // Other failures, such as 404 or 422, keep the whole reply text, since the details of a 422
  // stand beside the message and not in it.
  if (text.empty()) return Fail("status " + resp->status_text);
  return Fail("status " + resp->status_text + ": " + text);
}

// Has three outcomes: an error, an empty optional when no pull request matches, or the first one
// listed. A caller must test both the Result and the optional.
Result<std::optional<PullRequest>> Client::FindPullRequestByHead(std::stop_token stop,
                                                                 const CreatePullRequestOptions& opts,
                                                                 std::string_view state) const {
  if (!*this) return Fail(ClientRequired());
  std::string filter = TrimSpace(state);
  if (filter.empty()) filter = "open";
  // Parameters sorted by name.
  std::string query =
      "head=" + QueryEscape(opts.Owner + ":" + opts.HeadBranch) + "&state=" + QueryEscape(filter);
  // The owner serves both in the path and in the head filter, as in "acme:feature/x", so a pull
  // request whose branch lives in another owner's fork is not matched.
  auto req = request("GET", Repo(opts.Owner, opts.Repo) + "/pulls?" + query, std::nullopt);
  if (!req) return Fail(req.error());
  auto body = do_(stop, *req);
  if (!body) return Fail(Wrap("find github pull request", body.error()));
  auto list = Decode(*body);
  if (!list) return Fail(Wrap("find github pull request", list.error()));
  if (!list->is_array()) {
    return Fail(
        Wrap("find github pull request", Wrap("decode github response", TypeError("pulls", *list, "array"))));
  }
  if (list->empty()) return std::optional<PullRequest>();
  const Json& first = (*list)[0];
  PullRequest pr;
  std::string merged_at;
  // Each read below runs only while st is still good, so the first error is the one kept and a
  // single return wraps it.
  Status st;
  if (!first.is_object() && !first.is_null()) st = Fail(TypeError("pull", first, "object"));
  if (st) st = ReadInt(first, "number", pr.Number);
  if (st) st = ReadString(first, "html_url", pr.URL);
  if (st) st = ReadString(first, "state", pr.State);
  if (st) st = ReadString(first, "merged_at", merged_at);
  if (st) st = ReadString(first, "body", pr.Body);
  if (st && first.is_object()) {
    if (auto base = first.find("base"); base != first.end() && !base->is_null()) {
      if (!base->is_object()) st = Fail(TypeError("base", *base, "object"));
      if (st) st = ReadString(*base, "ref", pr.BaseRefName);
    }
  }
  if (!st) return Fail(Wrap("find github pull request", Wrap("decode github response", st.error())));
  pr.URL = TrimSpace(pr.URL);
  // An entry without a web address counts as no pull request, not as an error.
  if (pr.URL.empty()) return std::optional<PullRequest>();
  pr.State = TrimSpace(pr.State);
  pr.BaseRefName = TrimSpace(pr.BaseRefName);
  // GitHub lists a merged pull request with the state "closed", so the merge time is what tells it
  // from one closed without merging.
  pr.Merged = !TrimSpace(merged_at).empty();
  return std::optional<PullRequest>(std::move(pr));
}

Result<std::optional<PullRequest>> Client::FindPullRequest(std::stop_token stop,
                                                           const CreatePullRequestOptions& opts) const {
  return FindPullRequestByHead(stop, opts, "open");
}

namespace {
Result<std::string> CommentBody(std::string_view body) {
  base::json::OJson o = base::json::OJson::object();
  o["body"] = std::string(body);
  return base::json::Encode(o);
}
}  // namespace

Result<std::vector<IssueComment>> Client::ListIssueComments(std::stop_token stop,
                                                            const IssueCommentOptions& opts) const {
  if (!*this) return Fail(ClientRequired());
  return listComments(stop, opts, nullptr);
}

// Needs a client already checked by the caller. When userIDs is given and empty, entry i belongs
// to comment i of the result; after an error it may hold the ids of the comments read before the
// bad one.
Result<std::vector<IssueComment>> Client::listComments(std::stop_token stop, const IssueCommentOptions& opts,
                                                       std::vector<int64_t>* userIDs) const {
  auto req = request(
      "GET",
      Repo(opts.Owner, opts.Repo) + "/issues/" + std::to_string(opts.Number) + "/comments?per_page=100",
      std::nullopt);
  if (!req) return Fail(req.error());
  auto body = do_(stop, *req);
  if (!body) return Fail(Wrap("list github issue comments", body.error()));
  auto list = Decode(*body);
  if (!list) return Fail(Wrap("list github issue comments", list.error()));
  std::vector<IssueComment> out;
  // A null reply counts as no comments, while any other value that is not an array is an error.
  if (list->is_null()) return out;
  if (!list->is_array()) {
    return Fail(Wrap("list github issue comments",
                     Wrap("decode github response", TypeError("comments", *list, "array"))));
  }
  for (const auto& e : *list) {
    // Declared inside the loop so that a comment without an author gets 0 and not the id of the
    // comment before it.
    int64_t userID = 0;
    auto c = DecodeComment(e, &userID);
    if (!c) return Fail(Wrap("list github issue comments", Wrap("decode github response", c.error())));
    out.push_back(std::move(*c));
    if (userIDs != nullptr) userIDs->push_back(userID);
  }
  return out;
}

Result<IssueComment> Client::CreateIssueComment(std::stop_token stop, const IssueCommentOptions& opts) const {
  if (!*this) return Fail(ClientRequired());
  auto payload = CommentBody(opts.Body);
  if (!payload) return Fail(Wrap("create github issue comment", payload.error()));
  // GitHub treats a pull request as an issue for its general comments, so this one endpoint serves
  // both kinds of number.
  auto req =
      request("POST", Repo(opts.Owner, opts.Repo) + "/issues/" + std::to_string(opts.Number) + "/comments",
              std::move(*payload));
  if (!req) return Fail(req.error());
  auto body = do_(stop, *req);
  if (!body) return Fail(Wrap("create github issue comment", body.error()));
  auto parsed = Decode(*body);
  if (!parsed) return Fail(Wrap("create github issue comment", parsed.error()));
  auto c = DecodeComment(*parsed);
  if (!c) return Fail(Wrap("create github issue comment", Wrap("decode github response", c.error())));
  return c;
}

Result<IssueComment> Client::UpdateIssueComment(std::stop_token stop, const IssueCommentOptions& opts,
                                                int64_t commentID) const {
  if (!*this) return Fail(ClientRequired());
  auto payload = CommentBody(opts.Body);
  if (!payload) return Fail(Wrap("update github issue comment", payload.error()));
  // The comment's id alone finds it within the repository; opts.Number is not read here. The new
  // body replaces the old one whole.
  auto req = request("PATCH", Repo(opts.Owner, opts.Repo) + "/issues/comments/" + std::to_string(commentID),
                     std::move(*payload));
  if (!req) return Fail(req.error());
  auto body = do_(stop, *req);
  if (!body) return Fail(Wrap("update github issue comment", body.error()));
  auto parsed = Decode(*body);
  if (!parsed) return Fail(Wrap("update github issue comment", parsed.error()));
  auto c = DecodeComment(*parsed);
  if (!c) return Fail(Wrap("update github issue comment", Wrap("decode github response", c.error())));
  return c;
}

Result<int64_t> Client::viewerID(std::stop_token stop) const {
  auto req = request("GET", "/user", std::nullopt);
  if (!req) return Fail(req.error());
  auto body = do_(stop, *req);
  if (!body) return Fail(Wrap("get github user", body.error()));
  auto parsed = Decode(*body);
  if (!parsed) return Fail(Wrap("get github user", parsed.error()));
  // Starts at 0, the value UpsertIssueComment takes to mean that the user is unknown.
  int64_t id = 0;
  if (auto st = ReadInt(*parsed, "id", id); !st) {
    return Fail(Wrap("get github user", Wrap("decode github response", st.error())));
  }
  return id;
}

// The marker is only searched for, never added, so opts.Body must contain it itself or the next
// call will not find this comment and will post another. With the marker in comments by users 7,
// 42 and 42 and a token of user 42, the first is passed over, the second is updated and the third
// stays as it is.
Result<IssueComment> Client::UpsertIssueComment(std::stop_token stop, const IssueCommentOptions& opts) const {
  if (!*this) return Fail(ClientRequired());
  std::string marker = TrimSpace(opts.Marker);
  if (marker.empty()) return CreateIssueComment(stop, opts);
  std::vector<int64_t> authors;
  auto comments = listComments(stop, opts, &authors);
  if (!comments) return Fail(comments.error());
  // Only a comment the token's own user wrote is replaced; asked only when a marker is found.
  std::optional<int64_t> viewer;
  for (size_t i = 0; i < comments->size(); ++i) {
    const IssueComment& c = (*comments)[i];
    if (c.Body.find(marker) == std::string::npos) continue;
    if (!viewer) {
      // A token that may not read its own user (as CI tokens) cannot prove ownership: post anew.
      auto id = viewerID(stop);
      // A failed lookup is stored as 0 and not returned as an error; the break then leads to the
      // create call below.
      viewer = id ? *id : 0;
      if (*viewer == 0) break;
    }
    // The viewer's id is not 0 here, so a comment without an author, listed as 0, cannot match.
    if (*viewer != 0 && authors[i] == *viewer) return UpdateIssueComment(stop, opts, c.ID);
  }
  return CreateIssueComment(stop, opts);
}

Status Client::CreatePullRequestReviewComment(std::stop_token stop,
                                              const PullRequestReviewCommentOptions& opts) const {
  if (!*this) return Fail(ClientRequired());
  // The target is checked before any request is made, so a missing field gives a plain message and
  // not a reply from GitHub. The comment's body is not checked.
  if (TrimSpace(opts.Owner).empty() || TrimSpace(opts.Repo).empty() || opts.Number <= 0) {
    return Fail("github pull request target is required");
  }
  std::string commit = TrimSpace(opts.CommitID);
  std::string path = TrimSpace(opts.Path);
  if (commit.empty() || path.empty() || opts.Line <= 0) {
    return Fail("github pull request review comment target is required");
  }
  // RIGHT is the new side of the diff in GitHub's API, LEFT the old one, and the line number
  // counts on the side chosen.
  std::string side = TrimSpace(opts.Side);
  if (side.empty()) side = "RIGHT";
  base::json::OJson payload = base::json::OJson::object();
  payload["body"] = opts.Body;
  payload["commit_id"] = commit;
  payload["path"] = path;
  payload["line"] = opts.Line;
  payload["side"] = side;
  auto encoded = base::json::Encode(payload);
  if (!encoded) return Fail(encoded.error());
  auto req =
      request("POST", Repo(opts.Owner, opts.Repo) + "/pulls/" + std::to_string(opts.Number) + "/comments",
              std::move(*encoded));
  if (!req) return Fail(req.error());
  // The reply is used only to tell success from failure; its body is not decoded. Errors here
  // carry no operation prefix, unlike those of the issue comment calls.
  auto body = do_(stop, *req);
  if (!body) return Fail(body.error());
  return {};
}

}  // namespace vorn::github
