/*
 * Turns an index manifest into JSON text and back, and works out which file holds it. Saving
 * stamps the state, encodes it and writes the file; loading reads the file and feeds the parser's
 * events to a reader that fills the state in place. The encoder and the reader share their key
 * names, so a field added to one has to be added to the other. Loading checks the shape of the
 * text, not whether it belongs to the current run: that is a separate comparison on the loaded
 * state.
 */
#include "semantic/repo_index_state.h"

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace vorn::semantic {
namespace {

using base::json::Json;
using base::json::OJson;

// Measured after replacement and before ".json" is added.
constexpr size_t kMaxStateFileName = 120;

// ASCII ranges are spelled out, so each byte of a multi-byte UTF-8 character counts as outside the
// set.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Reads the manifest straight from the parser's events: a 10,000-file manifest would otherwise
// become a document tree first. Lenient like the other readers: unknown keys are skipped, null
// gives the zero value, a wrong type fails the read.
class StateReader {
 public:
  using string_t = Json::string_t;
  // Fields are written as events arrive, so a failed parse leaves the state half filled;
  // decodeRepoIndexState hands it out only on success.
  explicit StateReader(RepoIndexState& out) : out_(out) {}

  bool null() { return scalar(Value::Null); }
  bool boolean(bool) { return scalar(Value::Other); }
  bool number_integer(Json::number_integer_t v) { return integer(v); }
  // The parser reports non-negative integers here, so an ordinary size arrives as unsigned. A
  // value above INT64_MAX becomes Other, which fails a known number field but passes under an
  // unknown key.
  bool number_unsigned(Json::number_unsigned_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? scalar(Value::Other) : integer(static_cast<int64_t>(v));
  }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(Value::Other); }
  bool string(string_t& v) {
    text_ = std::move(v);
    return scalar(Value::Text);
  }
  bool binary(Json::binary_t&) { return scalar(Value::Other); }
  // Kept until the value's event arrives: a JSON value comes without its key, so open and scalar
  // look here to learn which field they are handling. Inside "files" the key is a file path.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Value { Null, Text, Int, Other };
  // The position is the top of the where_ stack. An empty stack means the manifest object itself,
  // so Top is not pushed.
  enum class Where { Top, Files, Entry, Hashes };

  bool integer(int64_t v) {
    int_ = v;
    return scalar(Value::Int);
  }

  // Returning false stops the parse. Inside a skipped value, containers are just counted: for an
  // unknown key holding {"a":[1]}, skip_ goes 1, 2, 1, 0, and reading resumes at the next key.
  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (!started_) {
      started_ = true;
      return object;  // the manifest is an object
    }
    switch (where_.empty() ? Where::Top : where_.back()) {
      case Where::Top:
        if (key_ == "files") {
          if (!object) return false;
          where_.push_back(Where::Files);
          return true;
        }
        // A known scalar field holding an object or array is a wrong type, unlike an unknown key,
        // whose content is skipped.
        if (isTopField(key_)) return false;
        ++skip_;
        return true;
      case Where::Files:
        if (!object) return false;
        // Creates the entry before its fields are read, so a file given as {} still appears with
        // default values. The pointer serves the events up to the end of this entry and is set
        // again for the next one.
        entry_ = &out_.Files[key_];
        where_.push_back(Where::Entry);
        return true;
      case Where::Entry:
        if (key_ == "chunk_hashes") {
          if (object) return false;
          where_.push_back(Where::Hashes);
          return true;
        }
        if (key_ == "hash" || key_ == "size") return false;
        ++skip_;
        return true;
      case Where::Hashes:
        return false;
    }
    return false;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The manifest's own closing brace arrives with the stack already empty, since its opening
    // pushed nothing.
    if (!where_.empty()) where_.pop_back();
    return true;
  }

  static bool isTopField(std::string_view k) {
    return k == "version" || k == "namespace" || k == "repo_full_name" || k == "repo_root" ||
           k == "embedding_model" || k == "dimensions" || k == "chunker_version" || k == "schema_version" ||
           k == "commit_id" || k == "updated_at";
  }

  bool text(std::string& field, Value v) {
    if (v == Value::Text)
      field = std::move(text_);
    else if (v == Value::Null)
      field.clear();
    else
      return false;
    return true;
  }
  template <class N>
  bool number(N& field, Value v) {
    if (v == Value::Int)
      field = static_cast<N>(int_);
    else if (v == Value::Null)
      field = 0;
    else
      return false;
    return true;
  }

  // Handles values that are not containers. The skip check comes first because key_ may then hold
  // a name from inside an ignored value, such as a nested "version", which must not reach the real
  // field.
  bool scalar(Value v) {
    if (skip_ > 0) return true;
    if (!started_) return false;
    switch (where_.empty() ? Where::Top : where_.back()) {
      case Where::Top:
        if (key_ == "version") return number(out_.Version, v);
        if (key_ == "namespace") return text(out_.Namespace, v);
        if (key_ == "repo_full_name") return text(out_.RepoFullName, v);
        if (key_ == "repo_root") return text(out_.RepoRoot, v);
        if (key_ == "embedding_model") return text(out_.EmbeddingModel, v);
        if (key_ == "dimensions") return number(out_.Dimensions, v);
        if (key_ == "chunker_version") return number(out_.ChunkerVersion, v);
        if (key_ == "schema_version") return number(out_.SchemaVersion, v);
        if (key_ == "commit_id") return text(out_.CommitID, v);
        if (key_ == "updated_at") return number(out_.UpdatedAt, v);
        // Unknown keys pass with whatever scalar they hold; "files" may be null, which adds no
        // entries, but not a number or string.
        return key_ != "files" || v == Value::Null;
      case Where::Files:
        if (v != Value::Null) return false;
        out_.Files[key_] = FileIndexState{};
        return true;
      case Where::Entry:
        if (key_ == "hash") return text(entry_->Hash, v);
        if (key_ == "size") return number(entry_->Size, v);
        if (key_ == "chunk_hashes") return v == Value::Null;
        return true;
      case Where::Hashes: {
        // A null element passes through text as an empty string, so it still takes its place in
        // the list.
        std::string h;
        if (!text(h, v)) return false;
        entry_->ChunkHashes.push_back(std::move(h));
        return true;
      }
    }
    return false;
  }

  RepoIndexState& out_;
  bool started_ = false;
  int skip_ = 0;  // depth inside a value that is not read
  std::vector<Where> where_;
  std::string key_, text_;
  int64_t int_ = 0;
  FileIndexState* entry_ = nullptr;
};

// Appends the text as a JSON string: directly when nothing in it needs escaping.
Status appendJSONString(std::string& out, std::string_view s) {
  // Bytes from 0x7f up also go to the encoder, so a path with an accented letter takes the slower
  // route.
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return {};
  }
  auto encoded = base::json::Encode(OJson(std::string(s)));
  if (!encoded) return Fail(encoded.error());
  out += *encoded;
  return {};
}

}  // namespace

// One difference is enough to refuse the manifest: the same model at 512 instead of 1024
// dimensions does not match. The repository root, commit and update time are left out, so a moved
// checkout or a new commit does not by itself rule out reuse.
bool RepoIndexState::Compatible(std::string_view ns, std::string_view repoFullName, std::string_view model,
                                int dimensions, int chunkerVersion, int schemaVersion) const {
  return Version == repoIndexStateVersion && Namespace == ns && RepoFullName == repoFullName &&
         EmbeddingModel == model && Dimensions == dimensions && ChunkerVersion == chunkerVersion &&
         SchemaVersion == schemaVersion;
}

// Does no sorting of its own: the order is that of iterating Files, so it depends on that
// container staying ordered by key.
std::vector<std::string> RepoIndexState::SortedFiles() const {
  std::vector<std::string> out;
  out.reserve(Files.size());
  for (const auto& [path, f] : Files) out.push_back(path);
  return out;
}

// A blank VORN_HOME counts as unset and falls back to .vorn in the user's home directory.
// Different namespaces can share a file name, as "a/b" and "a b" both give "a-b.json"; the
// namespace stored in the manifest lets Compatible tell them apart.
Result<std::string> RepoIndexStatePath(std::string_view ns) {
  std::string name = base::TrimSpace(ns);
  if (name.empty()) return Fail("namespace is required for the index manifest path");
  std::string home;
  if (const char* v = std::getenv("VORN_HOME"); v && !base::IsBlank(v)) {
    home = base::TrimSpace(v);
  } else {
    auto user = base::files::UserHomeDir();
    if (!user) return Fail(user.error());
    home = base::path::Join({*user, ".vorn"});
  }
  std::string file;
  file.reserve(name.size());
  // A run of replaced characters gives one dash, so "org//my repo" becomes "org-my-repo". Dashes
  // already in the name are kept, even doubled.
  bool inRun = false;
  for (char c : name) {
    if (IsNameChar(c)) {
      file += c;
    } else if (!inRun) {
      file += '-';
    }
    inRun = !IsNameChar(c);
  }
  // A 130-character name becomes 80 + 1 + 16 = 97 characters. The hash covers the trimmed
  // namespace before replacement, so long names with the same first 80 characters still get
  // different files.
  if (file.size() > kMaxStateFileName)
    file = file.substr(0, 80) + "-" + base::crypto::Sha256Hex(name).substr(0, 16);
  return base::path::Join({home, "index", file + ".json"});
}

Result<std::string> encodeRepoIndexState(const RepoIndexState& s) {
  OJson j = OJson::object();
  j["version"] = s.Version;
  j["namespace"] = s.Namespace;
  j["repo_full_name"] = s.RepoFullName;
  j["repo_root"] = s.RepoRoot;
  j["embedding_model"] = s.EmbeddingModel;
  j["dimensions"] = s.Dimensions;
  j["chunker_version"] = s.ChunkerVersion;
  j["schema_version"] = s.SchemaVersion;
  if (!s.CommitID.empty()) j["commit_id"] = s.CommitID;
  j["updated_at"] = s.UpdatedAt;
  auto head = base::json::Encode(j);
  if (!head) return Fail(head.error());
  // "files" last, its keys in the map's byte order, written piece by piece: 10,000 entries
  // through an ordered document would cost more than the rest of an unchanged run.
  std::string out = std::move(*head);
  // Only a reservation: a low guess costs a reallocation, not correctness. The 64 covers an
  // entry's fixed punctuation and keys, 41 bytes with its comma, plus the digits of the size.
  size_t estimate = out.size() + 16;
  for (const auto& [path, f] : s.Files)
    estimate += path.size() + f.Hash.size() + 64 + f.ChunkHashes.size() * 43;
  out.reserve(estimate);
  // Reopens the object so "files" can follow: {...,"updated_at":5} loses its brace and the final
  // "}}" closes both levels. This needs the encoded head to end exactly in the brace, and the
  // leading comma below is valid because "version" and others are always present.
  out.pop_back();  // the closing brace
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [path, f] : s.Files) {
    if (!first) out += ',';
    first = false;
    if (auto st = appendJSONString(out, path); !st) return Fail(st.error());
    out += ":{\"hash\":";
    if (auto st = appendJSONString(out, f.Hash); !st) return Fail(st.error());
    out += ",\"size\":";
    out += std::to_string(f.Size);
    out += ",\"chunk_hashes\":[";
    for (size_t i = 0; i < f.ChunkHashes.size(); ++i) {
      if (i > 0) out += ',';
      if (auto st = appendJSONString(out, f.ChunkHashes[i]); !st) return Fail(st.error());
    }
    out += "]}";
  }
  out += "}}\n";
  return out;
}

// Syntax errors and refused values both make the parse return false and share one message; the
// catch is for exceptions thrown on the way.
Result<RepoIndexState> decodeRepoIndexState(std::string_view text) {
  RepoIndexState s;
  StateReader reader(s);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader);
  } catch (const std::exception& e) {
    return Fail(std::string("decode index state: ") + e.what());
  }
  if (!ok) return Fail("decode index state: invalid manifest");
  return s;
}

// A missing, unreadable or malformed manifest gives nullopt alike, so the caller cannot tell a
// first run from a damaged file. A returned state still needs Compatible before its hashes are
// relied on.
std::optional<RepoIndexState> LoadRepoIndexState(const std::string& path) {
  auto text = base::files::ReadFile(path);
  if (!text) return std::nullopt;
  auto s = decodeRepoIndexState(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Changes the caller's state: version and time, in whole seconds, are set before anything is
// written and stay set if a later step fails. The directory is made first because it may not exist
// yet, and the file is readable by its owner alone.
Status SaveRepoIndexState(const std::string& path, RepoIndexState* state) {
  if (state == nullptr) return Fail("index state is nil");
  state->Version = repoIndexStateVersion;
  state->UpdatedAt = base::timeutil::NowMillis() / 1000;
  if (auto st = base::files::MkdirAll(base::path::Dir(path), 0755); !st)
    return Fail(Wrap("create index state dir", st.error()));
  auto bytes = encodeRepoIndexState(*state);
  if (!bytes) return Fail(Wrap("marshal index state", bytes.error()));
  if (auto st = base::files::WriteAtomic(path, *bytes, 0600); !st)
    return Fail(Wrap("write index state", st.error()));
  return {};
}

}  // namespace vorn::semantic
