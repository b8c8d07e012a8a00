#pragma once
// The command tree: nested commands with aliases, groups, typed flags, argument rules, a
// persistent pre-run hook and replaceable help. The parser never prints: errors are returned.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::cli {

class Command;
using Args = std::vector<std::string>;

enum class FlagKind { Bool, String, Int };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::Bool;
  std::string usage;
  bool bool_default = false;
  std::string string_default;
  int64_t int_default = 0;
  bool bool_value = false;
  std::string string_value;
  int64_t int_value = 0;
  bool changed = false;  // set on the command line
};

class FlagSet {
 public:
  // Each returns the flag; its address stays valid for the life of the set.
  Flag& Bool(std::string name, bool def, std::string usage) {
    return BoolP(std::move(name), 0, def, std::move(usage));
  }
  Flag& BoolP(std::string name, char shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage) {
    return StringP(std::move(name), 0, std::move(def), std::move(usage));
  }
  Flag& StringP(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage) {
    return IntP(std::move(name), 0, def, std::move(usage));
  }
  Flag& IntP(std::string name, char shorthand, int64_t def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  // An error when the flag is missing or of another kind.
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  bool Changed(std::string_view name) const;
  bool Empty() const { return flags_.empty(); }
  // Flags sorted by name.
  std::vector<const Flag*> Sorted() const;
  // The listing shown under "Flags:" ("  -h, --help   help for vorn"), one line per flag.
  std::string Usages() const;

 private:
  Flag& add(std::string name, char shorthand, FlagKind kind, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// How many positional arguments a command accepts.
struct ArgsRule {
  enum Kind { Legacy, None, AtMost, Any } kind = Legacy;
  int n = 0;
  static ArgsRule NoArgs() { return {None, 0}; }
  static ArgsRule MaximumN(int n) { return {AtMost, n}; }
  static ArgsRule Arbitrary() { return {Any, 0}; }
};

struct Group {
  std::string id;
  std::string title;
};

using RunFunc = std::function<Status(Command& cmd, const Args& args)>;
using HelpFunc = std::function<void(Command& cmd)>;
// Writes a command's help body; set on every command by installHelpStyling.
using HelpTemplate = std::function<Status(Command& cmd, std::ostream& out)>;

class Command {
 public:
  std::string use;  // first word is the name: "review [prompt]"
  std::string short_desc;
  std::string long_desc;
  std::vector<std::string> aliases;
  std::string example;
  std::string group_id;
  std::string deprecated;  // non-empty: not listed in help
  bool hidden = false;
  ArgsRule args;
  RunFunc run;  // empty: the command only groups subcommands
  // Runs before the command's run function; the nearest one up the tree is used.
  RunFunc persistent_pre_run;
  // Runs before that hook: work the command starts ahead so that it runs meanwhile.
  RunFunc prepare;
  HelpFunc help_func;          // inherited from the parent when empty
  HelpTemplate help_template;  // inherited from the parent when empty
  bool styled = false;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  std::string NameAndAliases() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasAlias(std::string_view name) const;
  bool IsAvailable() const;  // not hidden, not deprecated, runnable or with available subcommands
  bool IsAdditionalHelpTopic() const;
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  bool HasAvailableLocalFlags() const;
  bool HasHelpSubCommands() const;

  Command& AddCommand(std::unique_ptr<Command> child);
  // Children in the order they were added.
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // Children sorted by name.
  std::vector<Command*> SortedChildren() const;
  Command* FindChild(std::string_view name_or_alias) const;

  void AddGroup(Group g) { groups_.push_back(std::move(g)); }
  const std::vector<Group>& Groups() const { return groups_; }
  bool ContainsGroup(std::string_view id) const;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  // Shows the help of this command through the nearest help function.
  void Help();
  // Resolves the command for the arguments; returns it and the arguments left for it.
  Result<std::pair<Command*, Args>> Find(const Args& args);
  // Adds the built-in help command when the command has children and no "help" child.
  void InitDefaultHelpCmd();
  // Parses and runs the command the arguments name. Call on the root.
  Status ExecuteArgs(const Args& args);

 private:
  Status execute(const Args& args);
  Status validateArgs(const Args& positional) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  FlagSet flags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace vorn::cli
