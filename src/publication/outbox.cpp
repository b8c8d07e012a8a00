#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cloud/json_read.h"
#include "cloud/json_write.h"
#include "publication/publication.h"
#include "publication/upload_lock.h"
#include "reviewbundle/bundle.h"
#include "storage/home.h"
#include "vcs/service.h"

namespace vorn::publication {
namespace {

using base::TrimSpace;
using base::json::Json;
using base::json::OJson;

std::string queueItemPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".json"; }

// `git -C <root> config <key>`, combined output trimmed; empty when git fails.
std::string gitConfigValue(Context ctx, const std::string& root, const std::string& key) {
  vcs::RunOutput out = vcs::NewService().runner().Run(ctx, root, "git", {"config", key});
  if (!out.ok()) return {};
  return TrimSpace(out.text);
}

// The artifact's JSON texts, from one writing of it. A push's artifact holds every pushed patch,
// so it is written once, readable (indented by two), and the other two are copies of that text:
// the item holds it one level in, each line break followed by two more spaces (a string holds
// no raw line break), and the compact text whose hash names it is the readable one without the
// blanks between its tokens (the only blanks outside its strings).
class ArtifactTexts {
 public:
  explicit ArtifactTexts(const Artifact& artifact) : artifact_(artifact) {}

  // Of the compact text: the content hash.
  std::string Hash() {
    const std::string_view text = readable();
    base::crypto::Sha256Stream sha;
    std::string chunk;  // runs of the compact text, handed over some kilobytes at a time
    chunk.reserve(kChunk);
    auto keep = [&](std::string_view run) {
      if (chunk.size() + run.size() > kChunk) {
        sha.Update(chunk);
        chunk.clear();
        if (run.size() > kChunk) return sha.Update(run);
      }
      chunk.append(run);
    };
    size_t kept = 0, i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = stringEnd(text, i);
      } else if (c == ' ' || c == '\n') {
        keep(text.substr(kept, i - kept));
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        kept = i;
      } else {
        ++i;
      }
    }
    keep(text.substr(kept));
    sha.Update(chunk);
    return sha.Hex();
  }
  // The readable copy's.
  const std::string& File() {
    readable();
    return readable_;
  }
  // The item's, the artifact in its place.
  const std::string& Item(const OJson& fields) {
    const std::string_view text = readable();
    item_.clear();
    item_.reserve(text.size() + text.size() / 8 + 4096);
    base::json::TextWriter w(item_, {.html_safe = true, .indent = 2});
    w.BeginObject();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      w.Key(it.key());
      if (it.key() != "artifact") {
        w.Value(*it);
        continue;
      }
      w.Raw({});  // the value's place; its text follows, one level in
      for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
          item_.append(text.substr(at));
          break;
        }
        item_.append(text.substr(at, nl + 1 - at));
        item_.append("  ");
        at = nl + 1;
      }
    }
    w.EndObject();
    item_ += '\n';
    return item_;
  }

 private:
  static constexpr size_t kChunk = 16 << 10;

  // The readable text, without the file's final line break.
  std::string_view readable() {
    if (readable_.empty()) {
      base::json::TextWriter w(readable_, {.html_safe = true, .indent = 2});
      cloud::WriteText(w, artifact_);
      readable_ += '\n';
    }
    return std::string_view(readable_).substr(0, readable_.size() - 1);
  }

  // Just past the string token that starts at text[at]: its closing quote is the first one
  // after an even run of backslashes.
  static size_t stringEnd(std::string_view text, size_t at) {
    for (size_t q = at + 1;; q = q + 1) {
      q = text.find('"', q);
      if (q == std::string_view::npos) return text.size();
      size_t b = q;
      while (text[b - 1] == '\\') --b;
      if ((q - b) % 2 == 0) return q + 1;
    }
  }

  const Artifact& artifact_;
  std::string readable_, item_;
};

vorn::Result<QueueAttestation> queueAttestationForPush(Context ctx, const std::string& root,
                                                       ArtifactTexts& texts,
                                                       const std::optional<Acceptor>& acceptor) {
  QueueAttestation a;
  a.ContentHash = texts.Hash();
  a.CreatedAt = base::timeutil::NowMillis();
  if (!root.empty()) {
    a.AcceptorName = acceptor ? acceptor->Name : gitConfigValue(ctx, root, "user.name");
    a.AcceptorEmail = acceptor ? acceptor->Email : gitConfigValue(ctx, root, "user.email");
  }
  return a;
}

// A new item for the artifact; the item's own Artifact stays empty, as the file gets the
// artifact's text.
QueueItem newQueueItem(const QueueAttestation& attestation, const Artifact& artifact, ArtifactTexts& texts) {
  QueueItem item;
  item.Attestation = attestation;
  if (item.Attestation.ContentHash.empty()) item.Attestation.ContentHash = texts.Hash();
  if (item.Attestation.CreatedAt == 0) item.Attestation.CreatedAt = base::timeutil::NowMillis();
  item.ID = queueItemID(item.Attestation, artifact);
  item.Status = "pending";
  item.CreatedAt = item.Attestation.CreatedAt;
  return item;
}

// Item files are replaced whole, so a reader sees an old or a new item, never a mix. Not synced,
// as a hook's store is not: only a power cut can lose the newest item (one a reader cannot
// decode is set aside), and a push waits for no disk.
Status writeItemJSON(const std::string& dir, const std::string& id, const OJson& item) {
  if (auto st = base::files::MkdirAll(dir, 0700); !st) return st;
  auto text = base::json::EncodeFile(item);
  if (!text) return Fail(text.error());
  return base::files::WriteAtomicUnsynced(queueItemPath(dir, id), *text, 0600);
}

Status writeQueueItem(const std::string& dir, const std::string& id, const QueueItem& item) {
  return writeItemJSON(dir, id, ToJSON(item));
}

vorn::Result<QueueItem> decodeItemFile(const std::string& text, const std::string& id) {
  auto v = base::json::Parse(text);
  if (!v) return Fail(v.error());
  auto item = QueueItemFromJSON(*v);
  if (!item) return item;
  if (item->ID.empty()) item->ID = id;
  if (item->Status.empty()) item->Status = "pending";
  return item;
}

// An item file's text; one over the size limit is refused (kind "too_large") by its size
// alone, before a byte of it is read. Anything but a regular file put among the items (a pipe,
// device, socket, folder or link) is refused (kind "not_regular") by what lstat says it is,
// before any open: a socket cannot even be opened. The open then neither blocks nor follows a
// final link, so a file swapped in meanwhile is refused the same way.
vorn::Result<std::string> readItemFile(const std::string& path) {
  struct stat kind {};
  if (::lstat(path.c_str(), &kind) != 0) return Fail(base::files::PathError("stat", path, errno));
  if (!S_ISREG(kind.st_mode)) return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  auto file = base::files::RegularFile::Open(path, base::files::RegularFile::Links::kRefuse);
  if (!file) return Fail(file.error());
  const auto size = static_cast<uint64_t>(file->Size());
  if (size > maxQueueItemBytes)
    return Fail(
        fmt::format("outbox item {} is {} bytes, over the {}-byte limit", path, size, maxQueueItemBytes),
        ErrorKind::kTooLarge);
  // Read up to its size when opened: a file that grows meanwhile is not followed.
  return base::files::ReadFd(file->Fd(), path, static_cast<size_t>(size));
}

// Refused by its size or its kind: no upload can carry it.
bool setAside(const Error& err) { return err.Is(ErrorKind::kTooLarge) || err.Is(ErrorKind::kNotRegular); }

// What a refused file stands for: a failed item whose error says why, dated by the file.
QueueItem refusedItem(const std::string& path, const std::string& stem, const Error& err) {
  QueueItem item;
  item.ID = stem;
  item.Status = "failed";
  item.LastError = err.text();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    item.CreatedAt = item.LastAttemptAt =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return item;
}

// An item file's decoded item; a failure names the file (kind "undecodable").
vorn::Result<QueueItem> decodeNamedItemFile(const std::string& text, const std::string& stem) {
  auto item = decodeItemFile(text, stem);
  if (!item) {
    Error err = Wrap("decode " + stem + ".json", item.error());
    err.kind = ErrorKind::kUndecodable;
    return Fail(std::move(err));
  }
  return item;
}

// The item as stored now: none when it is missing or cannot be read; an error when it is there
// but unusable.
vorn::Result<std::optional<QueueItem>> loadQueueItem(const std::string& dir, const std::string& id) {
  auto text = readItemFile(queueItemPath(dir, id));
  if (!text) {
    if (setAside(text.error())) return Fail(text.error());
    return std::nullopt;
  }
  auto item = decodeNamedItemFile(*text, id);
  if (!item) return Fail(item.error());
  return std::optional<QueueItem>(std::move(*item));
}

// One listed item file; file paths are built from the stem, never from an id inside a file.
struct queueEntry {
  std::string stem;
  QueueItem item;
  // Too large, undecodable or no regular file: set aside, never uploaded, never deleted; the
  // rest drains past it.
  bool refused = false;
};

// Items by file-name order.
vorn::Result<std::vector<queueEntry>> loadQueueEntries(const std::string& dir) {
  std::vector<queueEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(base::files::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".json") || name.size() == 5) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    // A folder is no item; a link is set aside below, whatever it leads to.
    struct stat kind {};
    if (::lstat(path.c_str(), &kind) == 0 && S_ISDIR(kind.st_mode)) continue;
    std::string stem = name.substr(0, name.size() - 5);
    auto text = readItemFile(path);
    if (!text) {
      if (text.error().Is(ErrorKind::kNotFound)) continue;  // uploaded since the listing
      if (setAside(text.error())) {
        out.push_back({stem, refusedItem(path, stem, text.error()), true});
        continue;
      }
      return Fail(text.error());
    }
    auto item = decodeNamedItemFile(*text, stem);
    if (!item) {
      out.push_back({stem, refusedItem(path, stem, item.error()), true});
      continue;
    }
    out.push_back({std::move(stem), std::move(*item)});
  }
  return out;
}

// The item still carries the attempt this drain marked (nobody queued it again meanwhile).
bool stillOurAttempt(const std::string& dir, const std::string& id, const QueueItem& marked) {
  auto loaded = loadQueueItem(dir, id);
  if (!loaded || !*loaded) return false;
  const QueueItem& current = **loaded;
  return current.Status == "uploading" && current.Attempts == marked.Attempts &&
         current.LastAttemptAt == marked.LastAttemptAt &&
         current.Attestation.ContentHash == marked.Attestation.ContentHash;
}

}  // namespace

vorn::Result<std::string> outboxDir() {
  auto home = storage::DefaultDir();
  if (!home) return home;
  return *home + "/publish-outbox";
}

vorn::Result<std::string> artifactContentHash(const Artifact& artifact) {
  return ArtifactTexts(artifact).Hash();
}

std::string shortClean(std::string_view value) {
  std::string s = TrimSpace(value).substr(0, 12);
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return s;
}

std::string queueItemID(const QueueAttestation& attestation, const Artifact& artifact) {
  std::string head = TrimSpace(artifact.Bundle.Push.HeadCommitID);
  if (!head.empty()) return "vorn-context-" + shortClean(head);
  return "vorn-context-" + TrimSpace(attestation.ContentHash).substr(0, 24);
}

namespace {

// The item's JSON around the artifact's, which it takes.
OJson itemJSON(const QueueItem& item, OJson artifact) {
  using cloud::jsonwrite::PutInt;
  using cloud::jsonwrite::PutText;
  OJson att = OJson::object();
  att["content_hash"] = item.Attestation.ContentHash;
  PutText(att, "acceptor_name", item.Attestation.AcceptorName);
  PutText(att, "acceptor_email", item.Attestation.AcceptorEmail);
  att["created_at"] = item.Attestation.CreatedAt;
  OJson o = OJson::object();
  o["id"] = item.ID;
  o["status"] = item.Status;
  o["artifact"] = std::move(artifact);
  o["attestation"] = std::move(att);
  o["created_at"] = item.CreatedAt;
  o["attempts"] = item.Attempts;
  PutInt(o, "last_attempt_at", item.LastAttemptAt);
  PutText(o, "last_error", item.LastError);
  return o;
}

}  // namespace

OJson ToJSON(const QueueItem& item) { return itemJSON(item, cloud::ToJSON(item.Artifact)); }

vorn::Result<QueueItem> QueueItemFromJSON(const Json& v) {
  using cloud::jsonread::Reader;
  if (auto st = cloud::jsonread::RequireObject(v, "publication.QueueItem"); !st) return Fail(st.error());
  QueueItem item;
  Reader r(v);
  r.Text("id", item.ID);
  r.Text("status", item.Status);
  r.Record("artifact", item.Artifact, [](const Json& a) { return cloud::ArtifactFromJSON(a); });
  r.Record("attestation", item.Attestation, [](const Json& a) -> vorn::Result<QueueAttestation> {
    if (auto st = cloud::jsonread::RequireObject(a, "publication.QueueAttestation"); !st)
      return Fail(st.error());
    QueueAttestation att;
    Reader ar(a);
    ar.Text("content_hash", att.ContentHash);
    ar.Text("acceptor_name", att.AcceptorName);
    ar.Text("acceptor_email", att.AcceptorEmail);
    ar.Int("created_at", att.CreatedAt);
    if (auto st = ar.Done(); !st) return Fail(st.error());
    return att;
  });
  r.Int("created_at", item.CreatedAt);
  r.Int("attempts", item.Attempts);
  r.Int("last_attempt_at", item.LastAttemptAt);
  r.Text("last_error", item.LastError);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return item;
}

OJson ToJSON(const QueueStatus& s) {
  using cloud::jsonwrite::PutInt;
  using cloud::jsonwrite::PutText;
  OJson o = OJson::object();
  o["pending"] = s.Pending;
  o["failed"] = s.Failed;
  o["uploading"] = s.Uploading;
  PutInt(o, "oldest_at", s.OldestAt);
  PutText(o, "last_error", s.LastError);
  PutInt(o, "last_error_at", s.LastErrorAt);
  PutText(o, "outbox_path", s.OutboxPath);
  o["upload_running"] = s.UploadRunning;
  if (!s.SetAside.empty()) o["set_aside"] = s.SetAside;
  return o;
}

vorn::Result<std::vector<QueueItem>> loadQueueItems() {
  auto dir = outboxDir();
  if (!dir) return Fail(dir.error());
  auto entries = loadQueueEntries(*dir);
  if (!entries) return Fail(entries.error());
  std::vector<QueueItem> items;
  for (auto& e : *entries) items.push_back(std::move(e.item));
  return items;
}

namespace {

Status writeItemText(const std::string& dir, const QueueItem& item, ArtifactTexts& texts) {
  if (auto st = base::files::MkdirAll(dir, 0700); !st) return st;
  return base::files::WriteAtomicUnsynced(queueItemPath(dir, item.ID), texts.Item(itemJSON(item, nullptr)),
                                          0600);
}

// Queues the artifact: its item, and its readable copy.
vorn::Result<QueuedArtifact> enqueue(const QueueAttestation& attestation, Artifact&& artifact,
                                     ArtifactTexts& texts) {
  QueueItem item = newQueueItem(attestation, artifact, texts);
  auto dir = outboxDir();
  if (!dir) return Fail(dir.error());
  const std::string path = queueItemPath(*dir, item.ID);

  // A file too large to read, or one that is no regular file, is replaced by the new item (the
  // rename replaces a link itself, never what it leads to).
  auto loaded = loadQueueItem(*dir, item.ID);
  std::optional<QueueItem> existing = loaded ? std::move(*loaded) : std::nullopt;
  const bool uploading = existing && existing->Status == "uploading" && uploadLockActive() &&
                         !staleUpload(existing->LastAttemptAt);
  // A drain is uploading this item right now: its file is left alone.
  if (!uploading) {
    if (existing) {
      item.CreatedAt = existing->CreatedAt;
      item.Attempts = existing->Attempts;
    }
  }
  if (!uploading) {
    if (auto st = writeItemText(*dir, item, texts); !st) return Fail(st.error());
  }
  auto local = writeLocalText(artifact, texts.File());
  if (!local) return Fail(local.error());
  return QueuedArtifact{true, item.ID, path, "queued", *local, std::move(artifact)};
}

}  // namespace

vorn::Result<QueuedArtifact> EnqueuePush(Context ctx, const vcs::PushResult& push,
                                         const std::optional<Acceptor>& acceptor, storage::DB* db) {
  auto bundle = reviewbundle::BuildPush(ctx, push, db);
  if (!bundle) return Fail(bundle.error());
  Artifact artifact;
  artifact.IndexStatus = "pending";
  artifact.Bundle = std::move(*bundle);
  ArtifactTexts texts(artifact);
  auto attestation = queueAttestationForPush(ctx, push.Repo.RootPath, texts, acceptor);
  if (!attestation) return Fail(attestation.error());
  return enqueue(*attestation, std::move(artifact), texts);
}

vorn::Result<QueuedArtifact> EnqueueArtifact(Context, const QueueAttestation& attestation,
                                             Artifact artifact) {
  std::string status = TrimSpace(artifact.IndexStatus);
  artifact.IndexStatus = status.empty() ? "queued" : status;
  ArtifactTexts texts(artifact);
  return enqueue(attestation, std::move(artifact), texts);
}

vorn::Result<DrainResult> DrainQueuedUploads(Context ctx, const Uploader* uploader, int64_t limit) {
  if (!uploader) return Fail("publish upload client is not configured");
  auto lock = writeUploadLock();
  if (!lock) return Fail(lock.error());
  auto dir = outboxDir();
  if (!dir) return Fail(dir.error());
  auto entries = loadQueueEntries(*dir);
  if (!entries) return Fail(entries.error());
  std::stable_sort(entries->begin(), entries->end(),
                   [](const auto& a, const auto& b) { return a.item.CreatedAt < b.item.CreatedAt; });
  if (limit <= 0) limit = defaultDrainLimit;

  DrainResult result;
  int64_t tried = 0;  // uploads started: what the limit counts
  for (const auto& entry : *entries) {
    const std::string& id = entry.stem;
    // Queuing may have replaced the item since the listing; work on what is stored now.
    auto fresh = loadQueueItem(*dir, id);
    if (!fresh) {
      // No upload can carry it: set aside, its file kept for the user to inspect or remove. It
      // takes no upload's place, so any number of them never hold the rest back.
      ++result.Failed;
      continue;
    }
    if (!*fresh) continue;
    if ((*fresh)->Attempts >= maxUploadAttempts) continue;
    // Past the limit, or once the caller has stopped the drain, the rest waits for the next one.
    if (tried >= limit || ctx.stop_requested()) {
      ++result.Pending;
      continue;
    }
    ++tried;
    const QueueItem found = **fresh;
    QueueItem item = found;
    item.Status = "uploading";
    item.Attempts += 1;
    item.LastAttemptAt = base::timeutil::NowMillis();
    item.LastError.clear();
    const bool marked = writeQueueItem(*dir, id, item).has_value();
    // An item queued again during the upload keeps its new artifact as a pending item.
    auto ours = [&] { return !marked || stillOurAttempt(*dir, id, item); };

    auto markFailed = [&](const std::string& error) {
      ++result.Failed;
      if (!ours()) return;
      QueueItem failed = item;
      failed.Status = "failed";
      failed.LastError = error;
      // Unwritten, the item stays marked uploading, which the next drain takes as stale and retries.
      (void)writeQueueItem(*dir, id, failed);
    };
    auto uploaded = uploader->UploadReviewArtifact(ctx, item.Artifact);
    if (!uploaded && uploaded.error().IsCancelled()) {
      // Stopped by the caller, not refused by the cloud: the item goes back as it was found.
      ++result.Pending;
      if (ours()) (void)writeQueueItem(*dir, id, found);  // unwritten, the stale mark is retried
      continue;
    }
    if (!uploaded) {
      markFailed(uploaded.error().message);
      continue;
    }
    if (auto local = WriteLocalArtifact(*uploaded); !local) {
      markFailed(local.error().message);
      continue;
    }
    if (ours()) {
      if (auto st = base::files::Remove(queueItemPath(*dir, id)); !st) return Fail(st.error());
    }
    ++result.Uploaded;
  }
  return result;
}

vorn::Result<QueueStatus> QueuedUploadStatus() {
  auto dir = outboxDir();
  if (!dir) return Fail(dir.error());
  auto entries = loadQueueEntries(*dir);
  if (!entries) return Fail(entries.error());
  QueueStatus s;
  s.UploadRunning = uploadLockActive();
  for (const auto& entry : *entries) {
    const QueueItem& item = entry.item;
    if (entry.refused) s.SetAside.push_back(entry.stem + ".json");
    if (item.Status == "failed") {
      ++s.Failed;
      if (!item.LastError.empty() && item.LastAttemptAt >= s.LastErrorAt) {
        s.LastError = item.LastError;
        s.LastErrorAt = item.LastAttemptAt;
      }
    } else if (item.Status == "uploading" && s.UploadRunning && !staleUpload(item.LastAttemptAt)) {
      ++s.Uploading;
    } else {
      ++s.Pending;
    }
    if (item.CreatedAt > 0 && (s.OldestAt == 0 || item.CreatedAt < s.OldestAt)) s.OldestAt = item.CreatedAt;
  }
  s.OutboxPath = *dir;
  return s;
}

}  // namespace vorn::publication
