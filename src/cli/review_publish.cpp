/*
 * Publishes a finished review to the branch's GitHub pull request and to the cloud's review
 * history. postReviewSummaryComment derives host and repository from the remote URL, looks up the
 * pull request, posts inline comments where finding anchors map to its lines, then upserts one
 * summary comment that carries a marker. recordReviewHistory turns each finding into a record with
 * a location, category and fingerprint and sends them all in one request. Missing prerequisites
 * end either path quietly and failed requests become warnings on the given stream, so the caller
 * gets no failure from them.
 */
#include "cli/review_publish.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "auth/login.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloud/client/client.h"
#include "codereview/report/report_markdown.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/verify/pull_request_lines.h"
#include "termstyle/show_controls.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

using base::TrimSpace;
using base::json::Json;
using codereview::Finding;
using codereview::Report;

namespace {

// The message may hold a peer's words (GitHub's or the cloud's error text) and the branch's name.
void warn(std::ostream& out, std::string_view message) {
  // Only the message passes through ShowControls, before the label is styled, so the label's own
  // escapes stay intact.
  out << termstyle::LabelWarning("Warning", termstyle::ShowControls(message)) << "\n" << std::flush;
}

// "owner/repo[/...]" without a trailing ".git"; the first two parts, both non-empty.
std::optional<std::pair<std::string, std::string>> ownerAndRepo(std::string_view path) {
  // "team/app.git" and "team/app/pull/7" both give team and app; "/team/app" gives nothing,
  // because its first part is empty.
  std::vector<std::string> parts = base::Split(base::TrimSuffix(path, ".git"), "/");
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return std::pair{parts[0], parts[1]};
}

std::optional<githubTarget> target(std::string host, std::string_view path) {
  auto names = ownerAndRepo(path);
  if (!names) return std::nullopt;
  return githubTarget{std::move(host), std::move(names->first), std::move(names->second)};
}

// The report as it reads without a terminal.
std::string plainMarkdown(const Report& report) {
  Report plain = report;
  // Set on a copy: comments and history records get text without colour, while the caller's report
  // keeps its setting for the terminal.
  plain.Color = false;
  return codereview::RenderMarkdown(plain);
}

std::string optionalTrimmed(const std::optional<std::string>& v) { return TrimSpace(v.value_or("")); }

}  // namespace

// The first match wins, so --deep together with a prompt is "deep". Telemetry and the history
// record both take their mode from here, which keeps the two in step.
std::string reviewRunMode(std::string_view prompt, bool explicit_scope, bool deep, bool whole_repo) {
  if (whole_repo) return "repo";
  if (deep) return "deep";
  if (!base::IsBlank(prompt)) return "prompt";
  if (explicit_scope) return "scope";
  return "patch";
}

// Tries three shapes in turn: the public host with or without a scheme, the scp form, and a URL on
// another host. For "git@host:team/app.git" the authority test fails on "host:team", there is no
// scheme, and the scp branch splits at the colon into host, team and app.
std::optional<githubTarget> githubRemoteTarget(std::string_view remote_url) {
  const std::string url = TrimSpace(remote_url);
  if (url.empty()) return std::nullopt;
  const size_t scheme = url.find("://");
  // GitHub's public host, only as the whole host (never "notgithub.com" or a path naming it).
  std::string_view rest = url;
  if (scheme != std::string::npos) rest.remove_prefix(scheme + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view authority = rest.substr(0, slash);
    // User information up to the last "@" is cut before the comparison. A port stays, so a URL
    // with one does not match here and goes on to the general parse below.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority == github::kPublicWebHost)
      return target(std::string(github::kPublicWebHost), rest.substr(slash + 1));
  }
  if (scheme == std::string::npos) {
    // scp form: [user@]host:path
    std::string_view scp = url;
    if (size_t at = scp.rfind('@'); at != std::string_view::npos) scp.remove_prefix(at + 1);
    size_t colon = scp.find(':');
    // Neither a scheme nor a colon, as in a local path: there is no host to publish to.
    if (colon == std::string_view::npos) return std::nullopt;
    return target(std::string(scp.substr(0, colon)), scp.substr(colon + 1));
  }
  auto parsed = base::url::Parse(url);
  // A URL without a host (file:///...) is no remote of any GitHub.
  if (!parsed || parsed->host.empty()) return std::nullopt;
  std::string host = parsed->host;
  if (!parsed->port.empty()) {
    // A host that itself holds a colon is an IPv6 address and needs brackets before the port:
    // "::1" and 8443 become "[::1]:8443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + parsed->port;
  }
  // The path comes from the raw text after the host, not from the parsed URL, so a query or
  // fragment has to be cut here or it would end up in the repository name.
  std::string_view path = rest;
  size_t slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  return target(std::move(host), path);
}

// Changed files without a commit range mean the review read the working tree, which the pull
// request's readers cannot see; the summary then carries a note saying so.
bool readUncommittedChanges(const Report& report) {
  return report.Reviewed && base::IsBlank(report.ReviewRange) && !report.ChangedFiles.empty();
}

std::string reviewSummaryCommentBody(const Report& report) {
  // The marker must stay the same one that postReviewSummaryComment passes to the upsert.
  std::string body = std::string(reviewSummaryMarker) + "\n";
  if (readUncommittedChanges(report)) body += std::string(uncommittedChangesNote) + "\n\n";
  return body + plainMarkdown(report);
}

// An empty string is the only sign of failure: a blank root, a git call that fails, or a
// repository without commits.
std::string currentHeadCommit(std::stop_token stop, std::string_view repo_root) {
  if (base::IsBlank(repo_root)) return "";
  auto r = codereview::gitCommand(codereview::Context{stop, ""}, TrimSpace(repo_root), {"rev-parse", "HEAD"})
               .Run();
  if (!r || !r->ok()) return "";
  return TrimSpace(r->out);
}

std::string renderInlineReviewComment(const Finding& finding) {
  std::string title = TrimSpace(finding.Title);
  std::string out = "**" + (title.empty() ? std::string("VORN review finding") : title) + "**\n\n";
  if (std::string summary = TrimSpace(finding.Summary); !summary.empty()) out += summary + "\n\n";
  if (std::string next = TrimSpace(finding.Recommendation); !next.empty())
    out += "**Do next:** " + next + "\n";
  // Blank parts were skipped along with their separators; the trim removes what trails the last
  // one, so a finding with only a title becomes just the bold title.
  return TrimSpace(out);
}

codereview::pullRequestDiffSource pullRequestDiffSource(const vcs::RepoInfo& repo, const Report& report,
                                                        std::string_view base_branch) {
  codereview::pullRequestDiffSource source;
  source.range = TrimSpace(report.ReviewRange);
  // A review of a commit range is matched against that same range and needs no candidate bases.
  if (!source.range.empty()) return source;
  const std::string base = TrimSpace(base_branch);
  // With neither a range nor a base branch the source goes back empty.
  if (base.empty()) return source;
  // The base branch as the remote last said it, else a local branch of that name.
  if (const std::string remote = optionalTrimmed(repo.DefaultRemote); !remote.empty())
    source.bases.push_back("refs/remotes/" + remote + "/" + base);
  source.bases.push_back("refs/heads/" + base);
  return source;
}

Status postReviewInlineComments(std::stop_token stop, const github::Client& client, const vcs::RepoInfo& repo,
                                std::string_view owner, std::string_view name, int64_t number,
                                std::string_view base_branch, const Report& report) {
  // Having nothing to post counts as success, as does an unknown HEAD commit below, because a
  // comment needs a commit to attach to.
  if (!client || number <= 0 || !report.Findings || report.Findings->empty()) return {};
  std::string root = TrimSpace(repo.RootPath);
  if (root.empty()) root = TrimSpace(report.RepoRoot);
  const std::string commit = currentHeadCommit(stop, root);
  if (commit.empty()) return {};
  const auto lines = codereview::PullRequestLines::Read(codereview::Context{stop, ""}, root,
                                                        pullRequestDiffSource(repo, report, base_branch));
  // Two anchors of one finding can land on the same line. The key of path, line and ID stops the
  // second from posting again, while another finding on that line still gets its own comment.
  std::set<std::string, std::less<>> posted;
  std::optional<Error> first;
  for (const Finding& f : *report.Findings) {
    for (const auto& anchor : f.Anchors) {
      const auto line = lines.CommentLine(anchor.File, anchor.Line);
      // An anchor that maps to no line of the pull request is skipped without an error.
      if (!line) continue;
      std::string key = fmt::format("{}:{}:{}", anchor.File, *line, f.ID);
      if (!posted.insert(std::move(key)).second) continue;
      github::PullRequestReviewCommentOptions opts;
      opts.Owner = std::string(owner);
      opts.Repo = std::string(name);
      opts.Number = number;
      opts.Body = renderInlineReviewComment(f);
      opts.CommitID = commit;
      opts.Path = anchor.File;
      opts.Line = *line;
      // GitHub's name for the new side of the diff, where added and unchanged lines can be
      // commented on.
      opts.Side = "RIGHT";
      // One failed comment does not stop the rest; the first error is kept and returned after
      // every anchor has had its turn.
      if (auto st = client.CreatePullRequestReviewComment(stop, opts); !st && !first) first = st.error();
    }
  }
  if (first) return Fail(*first);
  return {};
}

void postReviewSummaryComment(std::stop_token stop, const vcs::RepoInfo& repo, const Report& report,
                              std::ostream& warnings) {
  const std::string remote = optionalTrimmed(repo.RemoteURL);
  const std::string branch = optionalTrimmed(repo.BranchName);
  if (remote.empty() || branch.empty()) return;
  auto where = githubRemoteTarget(remote);
  if (!where) return;
  // No client for a host that is not GitHub's, nor without a token: nothing to say.
  auto client = github::NewClient(where->host);
  if (!client || !*client) return;

  github::CreatePullRequestOptions query;
  query.Host = where->host;
  query.Owner = where->owner;
  query.Repo = where->repo;
  query.HeadBranch = branch;
  auto pr = client->FindPullRequest(stop, query);
  if (!pr) {
    warn(warnings, "Could not find pull request for " + branch + ": " + pr.error().text());
    return;
  }
  // A failed lookup warns above, but a branch without a pull request is an ordinary case and ends
  // quietly.
  if (!*pr || (*pr)->Number == 0) return;
  const int64_t number = (*pr)->Number;

  // A failure here only warns, so the summary comment below is still attempted.
  if (auto st = postReviewInlineComments(stop, *client, repo, where->owner, where->repo, number,
                                         (*pr)->BaseRefName, report);
      !st)
    warn(warnings, "Could not post VORN inline review comment: " + st.error().text());

  github::IssueCommentOptions comment;
  comment.Owner = where->owner;
  comment.Repo = where->repo;
  comment.Number = number;
  comment.Body = reviewSummaryCommentBody(report);
  comment.Marker = std::string(reviewSummaryMarker);
  if (auto up = client->UpsertIssueComment(stop, comment); !up)
    warn(warnings, "Could not post VORN review comment: " + up.error().text());
}

std::optional<reviewLocation> parseReviewLocation(std::string_view text) {
  std::vector<std::string> fields = base::Fields(text);
  if (fields.empty()) return std::nullopt;
  const std::string& field = fields[0];
  reviewLocation loc{field, 0};
  if (size_t colon = field.find(':'); colon != std::string::npos) {
    std::string after = base::TrimRight(base::TrimLeft(TrimSpace(field.substr(colon + 1)), ":,."), ":,.");
    auto n = base::ParseInt(after);
    if (n && *n >= INT32_MIN && *n <= INT32_MAX) loc = {field.substr(0, colon), static_cast<int>(*n)};
  }
  // A word with neither a slash nor a dot, such as "note:3", is taken for prose, not a path.
  if (loc.file.find_first_of("/.") == std::string::npos) return std::nullopt;
  loc.file = TrimSpace(loc.file);
  return loc;
}

namespace {

// Whether root/rel stays inside root: rel is relative without a ".." element, and the nearest
// part of it that exists resolves (every link followed) under root's real path, so a file that is
// not there yet counts by its folder and a dangling link is refused. Only the lexical rules when
// root is "".
bool staysWithin(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // Compared element by element, so a name like "a..b" is allowed while "a/../b" is refused.
  for (const std::string& part : base::Split(rel, "/"))
    if (part == "..") return false;
  if (root.empty()) return true;
  char real_root[PATH_MAX], real[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return false;
  const std::string top = base::path::Clean(root);
  std::string path = base::path::Clean(base::path::Join({top, std::string(rel)}));
  struct stat st;
  // lstat also succeeds on a dangling link, so the climb stops at the link itself and realpath
  // below then fails on it. With stat the loop would step past the link to its folder and accept
  // it.
  while (::lstat(path.c_str(), &st) != 0) {
    // Keeps the climb from going above root.
    if (path.size() <= top.size()) return true;
    path = base::path::Dir(path);
  }
  if (::realpath(path.c_str(), real) == nullptr) return false;
  std::string_view r(real), t(real_root);
  // The character after the prefix must be a slash, or "/work/app2" would count as inside
  // "/work/app". Root "/" is the exception, since it already ends in one.
  return r == t || (r.starts_with(t) && (t == "/" || r[t.size()] == '/'));
}

}  // namespace

// The model writes the evidence: a location read from it that leaves the repository (an absolute
// path, "..", a link leading out) is passed over, never recorded.
reviewLocation primaryFindingLocation(std::string_view repo_root,
                                      const std::vector<std::string>& changed_files, const Finding& finding) {
  const std::string root = TrimSpace(repo_root);
  for (const auto& e : finding.Evidence) {
    for (const std::string* text : {&e.Label, &e.Value}) {
      if (auto loc = parseReviewLocation(*text); loc && staysWithin(root, loc->file)) return *loc;
    }
  }
  if (changed_files.empty()) return {};
  return {TrimSpace(changed_files[0]), 0};
}

// Takes the first scope, else the part of the ID before its first dot, so "security.token" gives
// "security". Blank candidates fall through to "general".
std::string reviewFindingCategory(const Finding& finding) {
  if (!finding.Scopes.empty()) {
    if (std::string scope = TrimSpace(finding.Scopes[0]); !scope.empty()) return scope;
  }
  if (size_t dot = finding.ID.find('.'); dot != std::string::npos) {
    if (std::string family = TrimSpace(finding.ID.substr(0, dot)); !family.empty()) return family;
  }
  return "general";
}

std::string reviewFindingFingerprint(std::string_view repo_full_name, std::string_view file, int line,
                                     std::string_view category, const Finding& finding) {
  // The NUL between fields keeps neighbours apart: without it "ab" and "c" would hash the same as
  // "a" and "bc". Every field counts, so a finding that moves by one line gets a new fingerprint,
  // and reordering the fields would change them all.
  const std::string nul(1, '\0');
  std::string joined = base::Join({std::string(repo_full_name), finding.ID, std::string(category),
                                   std::string(file), std::to_string(line), finding.Title, finding.Summary},
                                  nul);
  // 32 hex digits keep 128 of the hash's 256 bits.
  return base::crypto::Sha256Hex(joined).substr(0, 32);
}

// Case and outer blanks do not matter, so " High " gives 8; blank or unknown words get the middle
// value 6.
int reviewFindingConfidence(std::string_view strength) {
  const std::string s = base::ToLower(TrimSpace(strength));
  if (s == "high" || s == "strong") return 8;
  if (s == "low" || s == "weak") return 4;
  return 6;
}

std::string reviewHistoryLanguageForFile(std::string_view file) {
  const std::string ext = base::ToLower(base::path::Ext(file));
  if (ext == ".go") return "go";
  if (ext == ".ts" || ext == ".tsx") return "typescript";
  if (ext == ".js" || ext == ".jsx" || ext == ".mjs" || ext == ".cjs") return "javascript";
  if (ext == ".py") return "python";
  if (ext == ".rs") return "rust";
  if (ext == ".java") return "java";
  // ".h" is recorded as C whatever the project's language; only the longer header extensions below
  // count as C++.
  if (ext == ".c" || ext == ".h") return "c";
  if (ext == ".cc" || ext == ".cpp" || ext == ".cxx" || ext == ".hh" || ext == ".hpp" || ext == ".hxx")
    return "cpp";
  if (ext == ".sql") return "sql";
  return "";
}

std::vector<cloud::CodeReviewFindingRecord> reviewHistoryFindings(std::string_view repo_full_name,
                                                                  const Report& report) {
  std::vector<cloud::CodeReviewFindingRecord> out;
  if (!report.Findings) return out;
  for (const Finding& f : *report.Findings) {
    const reviewLocation loc = primaryFindingLocation(report.RepoRoot, report.ChangedFiles, f);
    cloud::CodeReviewFindingRecord r;
    r.Category = reviewFindingCategory(f);
    // Needs the category set just above, as it is part of the hash.
    r.Fingerprint = reviewFindingFingerprint(repo_full_name, loc.file, loc.line, r.Category, f);
    r.Outcome = "valid";
    r.Language = reviewHistoryLanguageForFile(loc.file);
    r.FilePath = loc.file;
    // A location holds a single line, so start and end are equal, and both are 0 when no line is
    // known.
    r.LineStart = loc.line;
    r.LineEnd = loc.line;
    r.Title = f.Title;
    r.Summary = f.Summary;
    r.Recommendation = f.Recommendation;
    r.Confidence = reviewFindingConfidence(f.Strength);
    r.Severity = f.Strength;
    // Created as an array so that a finding without evidence sends [] rather than null.
    Json evidence = Json::array();
    for (const auto& e : f.Evidence) evidence.push_back({{"label", e.Label}, {"value", e.Value}});
    r.Payload = {{"id", f.ID},
                 {"scopes", f.Scopes},
                 {"benefit", f.Benefit},
                 {"sources", f.SourceIDs},
                 {"evidence", std::move(evidence)}};
    out.push_back(std::move(r));
  }
  return out;
}

void recordReviewHistory(std::stop_token stop, const vcs::RepoInfo& repo, bool explicit_scope,
                         const Report& report, std::string_view prompt, bool deep, bool whole_repo,
                         std::ostream& warnings) {
  const std::string full_name = cloud::RepoFullNameFromRemoteURL(optionalTrimmed(repo.RemoteURL));
  if (full_name.empty()) return;
  cloud::Client client = cloud::NewClient();
  // Without a client or a token there is nowhere to record, so the run stays silent instead of
  // warning.
  if (!client || !auth::CloudAPITokenWithKind()) return;

  cloud::CodeReviewHistoryRecordRequest req;
  req.RepoRootPath = report.RepoRoot;
  req.RepoFullName = full_name;
  req.BranchName = optionalTrimmed(repo.BranchName);
  // Read when the record is made, after the review has ended; it is empty if git gives no answer.
  req.HeadCommitID = currentHeadCommit(stop, repo.RootPath);
  req.SourceKind = "session_intent";
  req.Prompt = std::string(prompt);
  // A blank scope is recorded as "architecture", the last fallback of the telemetry event too.
  req.Scope = base::IsBlank(report.Scope) ? "architecture" : report.Scope;
  req.Mode = reviewRunMode(prompt, explicit_scope, deep, whole_repo);
  req.Reviewer = report.Reviewer;
  req.SummaryText = plainMarkdown(report);
  req.SummaryKind = "pr";
  req.Findings = reviewHistoryFindings(full_name, report);
  req.Payload = {{"changed_files", report.ChangedFiles.size()},
                 {"deep", deep},
                 {"whole_repo", whole_repo},
                 {"scope_explicit", explicit_scope},
                 {"review_mode", report.ReviewMode},
                 {"reviewed", report.Reviewed}};
  if (auto sent = client.RecordCodeReviewHistory(stop, req); !sent)
    warn(warnings, "Could not record code review history: " + sent.error().text());
}

}  // namespace vorn::cli
