#include "cli/report.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "capture/redact/redact.h"
#include "capture/redact/secret_forms.h"
#include "cli/commands.h"
#include "cli/upload_outbox.h"
#include "cloud/client/client.h"
#include "cloud/credentials.h"
#include "cloud/settings.h"
#include "publication/publication.h"
#include "storage/home.h"
#include "telemetry/telemetry.h"
#include "termstyle/termstyle.h"
#include "vcs/service.h"
#include "version/version.h"

namespace vorn::cli {

using base::IsBlank;
using base::TrimSpace;

namespace {

constexpr size_t kRedactionContext = 1024;

struct redactor {
  std::unique_ptr<RE2> re;
  std::string replacement;
  bool tokens = false;  // a match that is a documented placeholder stays
};

// Applied in this order; each match becomes its first group (when the pattern has one)
// followed by "[REDACTED]", except a URL's userinfo, which goes without a mark. No pattern
// reaches past the end of its line.
const std::vector<redactor>& reportRedactors() {
  static const auto* patterns = [] {
    auto* v = new std::vector<redactor>;
    auto add = [&](const std::string& pattern, const char* replacement = nullptr, bool tokens = false) {
      auto re = std::make_unique<RE2>(pattern);
      std::string r = replacement                         ? replacement
                      : re->NumberOfCapturingGroups() > 0 ? "\\1[REDACTED]"
                                                          : "[REDACTED]";
      v->push_back({std::move(re), std::move(r), tokens});
    };
    add(R"((?i)(authorization[ \t]*[:=][ \t]*bearer[ \t]+)[^\s,]+)");
    // A quoted value goes whole, spaces and all, before the next rule takes its first word.
    for (const std::string& pattern : capture::redact::QuotedSecretPatterns())
      add(pattern, "\\1[REDACTED]\\3");
    // A value the quoted rule masked ("[REDACTED]" in its quotes) stays so.
    add(R"re((?i)((token|api[_-]?key|password|secret)[ \t]*[:=][ \t]*)(?:["'][^\[\s,]|[^\s,"'])[^\s,]*)re");
    // The tokens known by their prefix, also when the tail of a log cuts them short.
    for (const auto& form : capture::redact::kTokenForms)
      add(capture::redact::TokenPrefixPattern(form), nullptr, true);
    // The same names as JSON members, also inside escaped JSON: the string value goes.
    add(R"re((?i)(\\?"[A-Za-z0-9_.-]*(?:authorization|token|api[_-]?key|password|secret|cookie)[A-Za-z0-9_.-]*\\?"[ \t]*:[ \t]*\\?")(?:[^"\\\r\n]|\\[^"\r\n])+)re");
    // A cookie header carries sessions: its whole value goes, to the end of the line.
    add(R"((?i)((?:set-)?cookie[ \t]*:[ \t]*)[^\r\n]+)");
    // user[:password]@ of a URL.
    add(R"((?i)([a-z][a-z0-9+.-]*://)[^\s/?#@"'<>]+@)", "\\1");
    return v;
  }();
  return *patterns;
}

// Every match of a token pattern but a documented placeholder becomes "[REDACTED]".
void replaceTokens(std::string& text, const RE2& re) {
  std::string out;
  bool changed = false;
  size_t last = 0, pos = 0;
  re2::StringPiece input(text), m;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    pos = start + std::max<size_t>(m.size(), 1);
    if (capture::redact::IsPlaceholderToken(std::string_view(m.data(), m.size()))) continue;
    out.append(text, last, start - last);
    out += "[REDACTED]";
    last = start + m.size();
    changed = true;
  }
  if (!changed) return;
  out.append(text, last);
  text = std::move(out);
}

struct logEntry {
  std::string name;
  bool hasInfo = false;
  bool regular = false;
  int64_t mtimeNS = 0;
};

}  // namespace

std::string redactReportText(std::string_view text) {
  std::string out(text);
  for (const auto& r : reportRedactors()) {
    if (r.tokens) {
      replaceTokens(out, *r.re);
    } else {
      RE2::GlobalReplace(&out, *r.re, r.replacement);
    }
  }
  return capture::redact::Redact(out);
}

Result<std::string> tailFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::files::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  const auto size = static_cast<size_t>(st.st_size);
  if (size > limit && ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) < 0)
    return Fail(base::files::PathError("seek", path, errno));
  // Read at most limit bytes: a log still being written grows while it is read.
  std::string out;
  out.resize(std::min(size, limit));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::files::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<cloud::ReportLogFile> recentVORNLogs() {
  auto home = storage::DefaultDir();
  if (!home) return {};
  const std::string dir = base::path::Join({*home, "logs"});
  auto names = base::files::ReadDir(dir);
  if (!names) return {};
  std::vector<logEntry> entries;
  for (const auto& e : *names) {
    logEntry le{e.name};
    struct stat st {};
    if (::lstat(base::path::Join({dir, e.name}).c_str(), &st) == 0) {
      le.hasInfo = true;
      le.regular = S_ISREG(st.st_mode);
      le.mtimeNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    entries.push_back(std::move(le));
  }
  // Newest first; a pair where either has no information goes by name.
  std::stable_sort(entries.begin(), entries.end(), [](const logEntry& a, const logEntry& b) {
    if (!a.hasInfo || !b.hasInfo || a.mtimeNS == b.mtimeNS) return a.name < b.name;
    return a.mtimeNS > b.mtimeNS;
  });
  std::vector<cloud::ReportLogFile> logs;
  for (const auto& e : entries) {
    if (logs.size() >= reportLogFileLimit) break;
    // Only regular files: a link could name any file of the machine.
    if (!e.regular || !e.name.ends_with(".log")) continue;
    // A little more than is sent is read and redacted, so that a secret cut by the start of
    // the tail is still recognised whole; markers can also be longer than what they replace.
    auto tail = tailFile(base::path::Join({dir, e.name}), reportLogByteLimit + kRedactionContext);
    if (!tail) continue;
    std::string content = redactReportText(*tail);
    if (content.size() > reportLogByteLimit) content.erase(0, content.size() - reportLogByteLimit);
    logs.push_back({e.name, std::move(content)});
  }
  return logs;
}

std::optional<cloud::ReportLogFile> supportAttachment(std::string_view name, std::string_view text) {
  std::string clean = TrimSpace(termstyle::StripEscapes(text));
  if (clean.empty()) return std::nullopt;
  return cloud::ReportLogFile{std::string(name), redactReportText(clean)};
}

base::json::OJson redactReportValues(base::json::OJson value) {
  if (value.is_string()) {
    value = redactReportText(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& member : value) member = redactReportValues(std::move(member));
  }
  return value;
}

std::optional<cloud::ReportLogFile> supportJSONAttachment(std::string_view name,
                                                          const base::json::OJson& document) {
  auto text = base::json::Encode(redactReportValues(document), {.html_safe = true, .indent = 2});
  if (!text || IsBlank(*text)) return std::nullopt;
  return cloud::ReportLogFile{std::string(name), std::move(*text)};
}

cloud::ReportLogRequest buildReportLogRequest(const Context& ctx) {
  cloud::ReportLogRequest req;
  req.VORNVersion = version::Current();
  req.CloudURL = vcs::StripURLUserinfo(cloud::CloudBaseURL());
  req.Logs = recentVORNLogs();
  req.OS = telemetry::TargetOS();
  req.Arch = telemetry::TargetArch();
  if (auto creds = cloud::LoadCloudCredentials(); creds && *creds) {
    req.UserID = TrimSpace((*creds)->UserID);
    req.Login = TrimSpace((*creds)->Login);
    req.MachineID = TrimSpace((*creds)->MachineID);
  }
  if (req.MachineID.empty())
    if (auto id = cloud::ExistingMachineID()) req.MachineID = TrimSpace(*id);
  if (auto status = publication::QueuedUploadStatus()) req.Error = redactReportText(status->LastError);
  auto repo = vcs::NewService().ResolveGitRepoWithoutStore(ctx.stop);
  if (!repo) {
    req.StatusError = redactReportText(repo.error().text());
  } else {
    req.RepoRoot = repo->RootPath;
    req.RepoFullName = cloud::RepoFullNameFromRemoteURL(TrimSpace(repo->RemoteURL.value_or("")));
  }
  return req;
}

Result<cloud::ReportLogResult> sendSupportReport(const Context& ctx,
                                                 const std::vector<cloud::ReportLogFile>& attachments) {
  cloud::Client client = cloud::NewClient();
  if (!client) return Fail(std::string(kCloudNotConfigured));
  cloud::ReportLogRequest req = buildReportLogRequest(ctx);
  req.Logs.insert(req.Logs.end(), attachments.begin(), attachments.end());
  auto result = client.ReportLogs(ctx.stop, req);
  if (!result) return Fail(result.error());
  telemetry::Properties props = telemetry::Properties::object();
  props["log_count"] = req.Logs.size();
  props["has_report_id"] = !IsBlank(result->ID);
  props["has_user_id"] = !IsBlank(req.UserID);
  props["has_machine_id"] = !IsBlank(req.MachineID);
  props["attachment_count"] = attachments.size();
  telemetry::EmitProductEvent(telemetry::Context{}, "cli.report.sent", props);
  return result;
}

void printSupportReportResult(std::ostream& out, std::string_view id, std::string_view url) {
  out << termstyle::Success("Report sent") << "\n";
  if (!IsBlank(id)) out << termstyle::LabelValue("Report ID", TrimSpace(id)) << "\n";
  if (!IsBlank(url)) out << termstyle::LabelValue("Report", TrimSpace(url)) << "\n";
}

base::json::OJson ToJSON(const cloud::ReportLogResult& result) {
  base::json::OJson o = base::json::OJson::object();
  o["id"] = result.ID;
  base::json::PutText(o, "url", result.URL);
  return o;
}

std::unique_ptr<Command> newReportCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "report";
  cmd->short_desc = "Send logs to support (alias for vorn doctor --report)";
  cmd->hidden = true;
  cmd->args = ArgsRule::NoArgs();
  cmd->Flags().Bool("json", false, "print machine-readable JSON");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    auto result = sendSupportReport(ctx, {});
    if (!result) return Fail(result.error());
    if (c.Flags().GetBool("json").value_or(false)) {
      auto text = base::json::Encode(ToJSON(*result), {.html_safe = true, .trailing_newline = true});
      if (!text) return Fail(text.error());
      c.OutOrStdout() << *text;
      return {};
    }
    printSupportReportResult(c.OutOrStdout(), result->ID, result->URL);
    return {};
  };
  return cmd;
}

}  // namespace vorn::cli
