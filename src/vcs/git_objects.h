#pragma once
// Commits and trees read from the repository's object database in this process: loose objects
// and packs (.idx version 2, deltas by offset and by id). Only where git would read the same
// objects the same way; a nullopt or null answer leaves the question to git.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcs/service.h"

namespace vorn::vcs {

struct GitCommitObject {
  std::string id;
  std::string tree;
  std::vector<std::string> parents;
  std::string message;  // what %B prints: everything after the header, up to a NUL
  // What %ct prints, where the one committer line is in git's plain form ("committer <name>
  // <<email>> <seconds> <zone>").
  std::optional<int64_t> committer_time;
  // What git's revision walks order by, where the author line follows the parents and the
  // committer line in git's plain form follows it (every git version reads that one alike).
  std::optional<uint64_t> date;
};

class GitObjectReader {
 public:
  // A reader for the work tree whose top is root, with the alternates its objects folder lists;
  // null where git must be asked: another layout, SHA-256, a partial clone, alternates git would
  // not read as listed, replace refs, grafts, a shallow clone, a message encoding other than
  // UTF-8, a configuration git cannot read. Damaged objects, packs and indexes never crash
  // it: what it cannot read as git would is no answer.
  static std::unique_ptr<GitObjectReader> Open(const std::string& root);
  ~GitObjectReader();

  // HEAD's commit as its files name it; empty when they do not.
  const std::string& head() const { return head_; }
  // A commit as its object holds it. What any reader of the same objects folder parsed in this
  // process is taken again without reading the object: its content is its id's.
  std::optional<GitCommitObject> commit(std::string_view id);
  // Has the commits read so far read again from their files: for a caller that rewrote the
  // objects folder (as gc does) and asks how the new files read.
  static void ForgetReadCommits();
  // What `git diff-tree -r --name-only <commit>` lists: nothing for a root commit or a merge,
  // else the paths whose entries differ from the parent's, in git's order. nullopt also where a
  // submodule's entry differs, which git lists by its submodule settings.
  std::optional<std::vector<std::string>> changedFiles(const GitCommitObject& commit);

  struct Pack;

 private:
  GitObjectReader() = default;
  // An object's type ("commit", "tree", ...) and content; nullopt when it cannot be read.
  struct Object {
    std::string type;
    std::string data;
  };
  std::optional<Object> object(std::string_view id);
  std::optional<GitCommitObject> readCommit(std::string_view id);
  std::optional<Object> looseObject(std::string_view id);
  std::optional<Object> looseObjectIn(const std::string& dir, std::string_view id);
  static std::shared_ptr<Pack> sharedPack(const std::string& path);
  std::optional<Object> packedObject(Pack& pack, uint64_t offset);
  bool openPacks();
  bool diffTrees(const std::string* old_tree, const std::string* new_tree, const std::string& base,
                 std::vector<std::string>& out, int depth = 0);

  std::string objects_;
  std::vector<std::string> dirs_;  // objects_, then its alternates in git's order
  std::string head_;
  std::optional<std::vector<std::shared_ptr<Pack>>> packs_;
};

}  // namespace vorn::vcs
