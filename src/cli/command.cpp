/*
 * Turns a list of argument strings into one command run, over a tree in which each command owns
 * its children and its own set of typed flags. ExecuteArgs adds the help command, Find walks the
 * tree by child names and aliases, and execute on the command reached parses what is left, checks
 * the positionals, then calls the hooks and the run function. Parsed values are stored in the
 * flags themselves, so run functions read them back by name through the command. Settings such as
 * output streams and help functions are looked up from a command towards the root, the nearest one
 * winning.
 */
#include "cli/command.h"

#include <algorithm>
#include <iostream>
#include <ostream>

#include "base/strings.h"

namespace vorn::cli {

// ---- flags ----

Flag& FlagSet::add(std::string name, char shorthand, FlagKind kind, std::string usage) {
  // Each flag has its own heap allocation, so growth of flags_ moves only the pointers and
  // references returned earlier stay good. Names are not checked for duplicates here.
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->kind = kind;
  f->usage = std::move(usage);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::BoolP(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = add(std::move(name), shorthand, FlagKind::Bool, std::move(usage));
  // Default and value start equal: the getters return the default until setFlag overwrites the
  // value, while Usages keeps printing the untouched default.
  f.bool_default = f.bool_value = def;
  return f;
}

Flag& FlagSet::StringP(std::string name, char shorthand, std::string def, std::string usage) {
  Flag& f = add(std::move(name), shorthand, FlagKind::String, std::move(usage));
  f.string_default = f.string_value = std::move(def);
  return f;
}

Flag& FlagSet::IntP(std::string name, char shorthand, int64_t def, std::string usage) {
  Flag& f = add(std::move(name), shorthand, FlagKind::Int, std::move(usage));
  f.int_default = f.int_value = def;
  return f;
}

// Of two flags with the same name the one added first is found. The method is const but the flag
// it returns is not, which is how the parser writes values through it.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) const {
  // Zero marks a flag without a shorthand, so it must not match: a lookup of 0 would otherwise
  // return the first such flag.
  for (const auto& f : flags_)
    if (f->shorthand != 0 && f->shorthand == shorthand) return f.get();
  return nullptr;
}

// One message covers both a missing flag and one of another kind; the kind shown is the one the
// caller asked for, not the flag's own.
static Error flagTypeError(std::string_view name, std::string_view kind) {
  return Err("flag accessed but not defined: " + std::string(name) + " (" + std::string(kind) + ")");
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f || f->kind != FlagKind::Bool) return Fail(flagTypeError(name, "bool"));
  return f->bool_value;
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f || f->kind != FlagKind::String) return Fail(flagTypeError(name, "string"));
  return f->string_value;
}

Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f || f->kind != FlagKind::Int) return Fail(flagTypeError(name, "int"));
  return f->int_value;
}

// An unknown name gives false. A flag set on the command line to a value equal to its default
// still counts as changed.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Works in two passes, because the usage column depends on the widest head: the first builds the
// heads and finds max_len, the second pads. With a max_len of 14, a head of 12 characters gets 5
// spaces and the widest gets 3.
std::string FlagSet::Usages() const {
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t max_len = 0;
  for (const Flag* f : Sorted()) {
    std::string head =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    // A `word` in the usage names the value, as in "--out `file`".
    std::string usage = f->usage;
    std::string varname = f->kind == FlagKind::String ? "string" : f->kind == FlagKind::Int ? "int" : "";
    // For the usage "write to `file`" the head gains " file" and the usage becomes "write to
    // file". A lone backquote has no partner, so the text and the kind's own word are kept.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        varname = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + varname + usage.substr(b + 1);
      }
    }
    if (!varname.empty()) head += " " + varname;
    // Empty strings, zero and false are not printed as defaults.
    if (f->kind == FlagKind::String && !f->string_default.empty())
      usage += " (default " + base::Quote(f->string_default) + ")";
    if (f->kind == FlagKind::Int && f->int_default != 0)
      usage += " (default " + std::to_string(f->int_default) + ")";
    if (f->kind == FlagKind::Bool && f->bool_default) usage += " (default true)";
    max_len = std::max(max_len, head.size());
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const auto& l : lines) out += l.head + std::string(max_len - l.head.size() + 3, ' ') + l.usage + "\n";
  return out;
}

// ---- commands ----

std::string Command::Name() const {
  // Trimming comes first, since a leading space in use would otherwise give an empty name.
  std::string u = base::TrimSpace(use);
  size_t sp = u.find(' ');
  return sp == std::string::npos ? u : u.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // execute adds the help flag before it shows help, so the suffix appears there even for a
  // command that defined no flags itself.
  if (!flags_.Empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::vector<std::string> parts{Name()};
  parts.insert(parts.end(), aliases.begin(), aliases.end());
  return base::Join(parts, ", ");
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

// Recursive with HasAvailableSubCommands: a group without a run function counts only if some
// descendant does, and a hidden or deprecated command cuts off everything below it.
bool Command::IsAvailable() const {
  if (hidden || !deprecated.empty()) return false;
  return Runnable() || HasAvailableSubCommands();
}

// A childless command that cannot run is a topic. One with children is a topic only while all of
// them are, so a single runnable child makes it false.
bool Command::IsAdditionalHelpTopic() const {
  if (Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : children_)
    if (!c->IsAdditionalHelpTopic()) return false;
  return true;
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_)
    if (c->IsAvailable()) return true;
  return false;
}

bool Command::HasAvailableLocalFlags() const { return !flags_.Empty(); }

bool Command::HasHelpSubCommands() const {
  for (const auto& c : children_)
    if (c->IsAdditionalHelpTopic()) return true;
  return false;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The child keeps a plain pointer back to this command, so a command must stay at its address
  // once it has children. The child passed in must not be null.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // Children with equal names keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name_or_alias) const {
  // All names are tried before any alias, so a child's real name wins over the same word used as
  // an alias by a child added earlier.
  for (const auto& c : children_)
    if (c->Name() == name_or_alias) return c.get();
  for (const auto& c : children_)
    if (c->HasAlias(name_or_alias)) return c.get();
  return nullptr;
}

bool Command::ContainsGroup(std::string_view id) const {
  for (const auto& g : groups_)
    if (g.id == id) return true;
  return false;
}

std::ostream& Command::OutOrStdout() const {
  // The streams are borrowed, not owned: one set with SetOut must outlive its use by this command
  // and its descendants.
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

void Command::Help() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->help_func) {
      // An inherited help function receives the command that was asked about, not the ancestor
      // that holds the function.
      c->help_func(*this);
      return;
    }
  }
  // No help function anywhere in the tree: a plain description and usage.
  std::ostream& out = OutOrStdout();
  std::string desc = base::TrimRightSpace(long_desc.empty() ? short_desc : long_desc);
  if (!desc.empty()) out << desc << "\n\n";
  out << "Usage:\n  " << UseLine() << "\n";
}

static void initHelpFlag(Command& c) {
  // Must run before parsing, which rejects undefined flags. A "help" flag the command already
  // defines is kept, and if another flag took 'h' earlier, -h still finds that one.
  if (!c.Flags().Lookup("help")) c.Flags().BoolP("help", 'h', false, "help for " + c.Name());
}

// Whether a flag token consumes the next token as its value (for walking the tree).
static bool takesSeparateValue(const Command& c, std::string_view tok) {
  if (tok.starts_with("--")) {
    // "--out=f" already carries its value. An unknown flag is taken to have none, so in "--help
    // doctor" the word "doctor" is still seen as a command name.
    if (tok.find('=') != std::string_view::npos) return false;
    const Flag* f = c.Flags().Lookup(tok.substr(2));
    return f && f->kind != FlagKind::Bool;
  }
  if (tok.size() == 2) {
    const Flag* f = c.Flags().LookupShort(tok[1]);
    return f && f->kind != FlagKind::Bool;
  }
  return false;
}

// Each round looks for the first word that is neither a flag nor a flag's value and descends into
// the child it names. A round that descends removes one word, so the loop ends.
Result<std::pair<Command*, Args>> Command::Find(const Args& args) {
  Command* cur = this;
  Args rest = args;
  while (true) {
    std::optional<size_t> next;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& tok = rest[i];
      if (tok == "--") break;
      // A lone "-" is an ordinary word, not a flag.
      if (tok.size() > 1 && tok[0] == '-') {
        if (takesSeparateValue(*cur, tok)) ++i;
        continue;
      }
      next = i;
      break;
    }
    if (!next) break;
    Command* child = cur->FindChild(rest[*next]);
    if (!child) {
      // The root takes no positional arguments unless it says so.
      if (!cur->parent_ && cur->args.kind == ArgsRule::Legacy && cur->HasSubCommands())
        return Fail("unknown command " + base::Quote(rest[*next]) + " for " +
                    base::Quote(cur->CommandPath()));
      break;
    }
    // Only the command name is removed. Flags written before it stay in the list and are parsed
    // against the flags of the command finally chosen.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*next));
    cur = child;
  }
  return std::pair<Command*, Args>{cur, std::move(rest)};
}

void Command::InitDefaultHelpCmd() {
  // The check for an existing "help" child makes repeated calls harmless, so ExecuteArgs can call
  // this every time.
  if (children_.empty() || FindChild("help")) return;
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_desc = "Help about any command";
  help->long_desc = "Help provides help for any command in the application.\nSimply type " + Name() +
                    " help [path to command] for full details.";
  help->run = [](Command& c, const Args& a) -> Status {
    // The search starts at the root because the words name a path from there. With no words it
    // finds the root itself.
    auto found = c.Root().Find(a);
    if (!found) return Fail("unknown help topic " + base::Quote(base::Join(a, " ")));
    Command* target = found->first;
    // The target does not pass through execute here, so its help flag has to be added for the
    // listing to show it.
    initHelpFlag(*target);
    target->Help();
    return {};
  };
  AddCommand(std::move(help));
}

static Result<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail("parsing " + base::Quote(v) + ": invalid syntax");
}

// The value and the changed mark are written only after parsing succeeds, so a rejected argument
// leaves the flag as it was. The shown text is the spelling used, such as "-n" or "--count", for
// the message.
static Status setFlag(Flag& f, std::string_view value, std::string_view shown) {
  auto bad = [&](std::string why) {
    return Fail("invalid argument " + base::Quote(value) + " for " + base::Quote(shown) + " flag: " + why);
  };
  switch (f.kind) {
    case FlagKind::Bool: {
      auto b = parseBool(value);
      if (!b) return bad(b.error().message);
      f.bool_value = *b;
      break;
    }
    case FlagKind::String:
      f.string_value = std::string(value);
      break;
    case FlagKind::Int: {
      auto n = base::ParseInt(value);
      if (!n) return bad("parsing " + base::Quote(value) + ": invalid syntax");
      f.int_value = *n;
      break;
    }
  }
  f.changed = true;
  return {};
}

// Parses the flags of a command; returns the positional arguments.
static Result<Args> parseFlags(FlagSet& flags, const Args& args) {
  // Flags and positionals may be mixed. A repeated flag keeps its last value, and flags set before
  // a failing token are not put back.
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // The "--" itself is dropped and everything after it is positional: "a -- -x" gives "a" and
    // "-x".
    if (tok == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (tok.size() < 2 || tok[0] != '-') {
      positional.push_back(tok);
      continue;
    }
    if (tok.starts_with("--")) {
      std::string body = tok.substr(2);
      // Only the first '=' splits, so "--out=a=b" sets "a=b" and "--out=" sets an empty string.
      size_t eq = body.find('=');
      std::string name = eq == std::string::npos ? body : body.substr(0, eq);
      Flag* f = flags.Lookup(name);
      if (!f || name.empty()) return Fail("unknown flag: --" + name);
      std::string shown = "--" + name;
      // A bool without '=' never takes the next token: "--json false" sets json to true and leaves
      // "false" as a positional. Other kinds take the next token as it stands, even if it starts
      // with a dash.
      if (eq != std::string::npos) {
        if (auto st = setFlag(*f, body.substr(eq + 1), shown); !st) return Fail(st.error());
      } else if (f->kind == FlagKind::Bool) {
        (void)setFlag(*f, "true", shown);  // "true" always parses as a switch
      } else if (i + 1 < args.size()) {
        if (auto st = setFlag(*f, args[++i], shown); !st) return Fail(st.error());
      } else {
        return Fail("flag needs an argument: " + shown);
      }
      continue;
    }
    // One or more shorthands: -y, -yv, -n5, -n 5, -n=5.
    std::string shorts = tok.substr(1);
    // With y a bool and n an int, "-yn5" sets y and moves on, then n takes the remaining "5" and
    // ends the group.
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      Flag* f = flags.LookupShort(c);
      if (!f) return Fail(std::string("unknown shorthand flag: '") + c + "' in " + tok);
      std::string shown = std::string("-") + c;
      std::string rest = shorts.substr(k + 1);
      // Tested before the kind, so that "-y=false" can switch a bool off instead of reading '=' as
      // another shorthand.
      if (rest.starts_with("=")) {
        if (auto st = setFlag(*f, rest.substr(1), shown); !st) return Fail(st.error());
        break;
      }
      if (f->kind == FlagKind::Bool) {
        (void)setFlag(*f, "true", shown);  // "true" always parses as a switch
        continue;
      }
      if (!rest.empty()) {
        if (auto st = setFlag(*f, rest, shown); !st) return Fail(st.error());
      } else if (i + 1 < args.size()) {
        if (auto st = setFlag(*f, args[++i], shown); !st) return Fail(st.error());
      } else {
        return Fail(std::string("flag needs an argument: '") + c + "' in " + tok);
      }
      break;
    }
  }
  return positional;
}

Status Command::validateArgs(const Args& positional) const {
  switch (args.kind) {
    // Legacy needs no check here: Find has already refused an unmatched word at a root with
    // subcommands, and elsewhere extra words are accepted.
    case ArgsRule::Legacy:
    case ArgsRule::Any:
      return {};
    case ArgsRule::None:
      if (!positional.empty())
        return Fail("unknown command " + base::Quote(positional[0]) + " for " + base::Quote(CommandPath()));
      return {};
    case ArgsRule::AtMost:
      // With n = 1, two positionals give "accepts at most 1 arg(s), received 2".
      if (static_cast<int>(positional.size()) > args.n)
        return Fail("accepts at most " + std::to_string(args.n) + " arg(s), received " +
                    std::to_string(positional.size()));
      return {};
  }
  return {};
}

Status Command::execute(const Args& a) {
  initHelpFlag(*this);
  auto positional = parseFlags(flags_, a);
  if (!positional) return Fail(positional.error());
  // Comes before the argument check, so --help works even with positionals the command would
  // refuse. A command that cannot run shows its help and succeeds.
  if (flags_.GetBool("help").value_or(false) || !Runnable()) {
    Help();
    return {};
  }
  // Checked before prepare, so that refused arguments start no work.
  if (auto st = validateArgs(*positional); !st) return st;
  if (prepare)
    if (auto st = prepare(*this, *positional); !st) return st;
  // The search begins at this command and stops at the first hook found, so hooks further up do
  // not run as well. A failing hook prevents run, though prepare has already been called.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_pre_run) {
      if (auto st = c->persistent_pre_run(*this, *positional); !st) return st;
      break;
    }
  }
  return run(*this, *positional);
}

Status Command::ExecuteArgs(const Args& args) {
  // Must precede Find, or the word "help" would not resolve. With empty arguments Find returns
  // this command itself.
  InitDefaultHelpCmd();
  auto found = Find(args);
  if (!found) return Fail(found.error());
  return found->first->execute(found->second);
}

}  // namespace vorn::cli
