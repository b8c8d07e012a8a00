/*
 * Renders the styled help pages and the root screen. Help enters through rootHelpFunc: the root
 * prints its banner and status lines first, then both paths go through renderHelpTemplate, which
 * writes the invocation line and hands over to the nearest template, normally helpBody. That body
 * lists subcommands through commandSections, which filters, groups, orders and pads them. The
 * status lines get their data from two replaceable global callbacks, so this code does not depend
 * on how credentials are stored. Colours come from thin wrappers over termstyle.
 */
#include "cli/style.h"

#include <algorithm>
#include <sstream>

#include "base/strings.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

std::string success(std::string_view text) { return termstyle::Success(text); }
std::string section(std::string_view text) { return termstyle::Section(text); }
std::string command(std::string_view text) { return termstyle::Command(text); }
std::string muted(std::string_view text) { return termstyle::Muted(text); }
std::string danger(std::string_view text) { return termstyle::Danger(text); }
std::string value(std::string_view text) { return termstyle::Value(text); }
std::string labelValue(std::string_view label, std::string_view v) { return termstyle::LabelValue(label, v); }
std::string commandLine(std::string_view invocation, bool accentCommand) {
  return termstyle::CommandLine(invocation, accentCommand);
}

// ---- root screen ----

std::function<std::optional<RootSignIn>()> rootSignInSource = [] { return std::optional<RootSignIn>(); };
// Reports no key until installRootInferenceKeySource replaces it.
std::function<std::optional<RootInferenceKey>()> rootInferenceKeySource = [] {
  return std::optional<RootInferenceKey>();
};

// Shows at most seven leading characters and always holds back at least one. An eleven-character
// key shows its first seven and then dots, `abc` shows as `ab...`, and a key of one character or
// none shows only the dots.
std::string maskedAPIKey(std::string_view key) {
  std::string k = base::TrimSpace(key);
  if (k.size() <= 1) return "...";
  return k.substr(0, std::min<size_t>(k.size() - 1, 7)) + "...";
}

std::string rootAuthStatusLine() {
  // Calling an empty std::function throws, so a cleared source is treated as not signed in.
  std::optional<RootSignIn> in = rootSignInSource ? rootSignInSource() : std::nullopt;
  if (in) {
    std::string login = base::TrimSpace(in->login);
    // A sign-in with a blank login falls through to the signed-out line.
    if (!login.empty()) return success("●") + " " + value("Signed in as " + login);
  }
  return danger("●") + " " + muted("Not signed in") + "  " + logoText("vorn auth login");
}

std::string rootInferenceStatusLine() {
  std::optional<RootInferenceKey> key = rootInferenceKeySource ? rootInferenceKeySource() : std::nullopt;
  if (key) return success("●") + " " + value("Using " + key->provider + ": " + maskedAPIKey(key->key));
  // Nothing on the first day needs it: say what it is for, not that it is missing.
  return muted("●") + " " +
         muted(
             "No model key (optional): `vorn set key` stores an OpenAI key for the code index's embeddings "
             "(`vorn index`); the review uses your AWS access");
}

void printRootIntro(std::ostream& out) {
  out << logoText(kRootBanner) << "\n";
  out << muted("automating version control and simplifying code review") << "\n";
  out << rootAuthStatusLine() << "\n";
  out << rootInferenceStatusLine() << "\n";
  out << "\n";
}

Status printRootHelp(Command& cmd) {
  std::ostream& out = cmd.OutOrStdout();
  printRootIntro(out);
  return renderHelpTemplate(cmd, out);
}

// ---- help pages ----

static bool isRoot(Command& cmd) { return cmd.CommandPath() == "vorn"; }

// Returns nothing, so a rendering error can only be reported on the command's error stream.
void rootHelpFunc(Command& cmd) {
  Status st = cmd.HasParent() ? renderHelpTemplate(cmd, cmd.OutOrStdout()) : printRootHelp(cmd);
  if (!st) cmd.ErrOrStderr() << st.error().message << "\n";
}

// Visits the parent before its children and passes over the whole tree below it.
static void walkCommands(Command& cmd, const std::function<void(Command&)>& fn) {
  fn(cmd);
  for (Command* c : cmd.SortedChildren()) walkCommands(*c, fn);
}

// Reaches only commands already attached, so it must run after the children are added. A command
// attached later still finds a template, because renderHelpTemplate searches its parents, but its
// styled flag is not set here.
void installHelpStyling(Command& root) {
  walkCommands(root, [](Command& c) {
    c.help_template = helpBody;
    c.styled = true;
  });
}

// The root gives `vorn help`, a command such as `vorn review` gives `vorn review -h`, and the help
// command gives its own path, without the flag.
std::string helpInvocation(Command& cmd) {
  std::string path = base::TrimSpace(cmd.CommandPath());
  if (path.empty()) return {};
  if (isRoot(cmd)) return "vorn help";
  if (cmd.Name() == "help") return path;
  return path + " -h";
}

Status renderHelpTemplate(Command& cmd, std::ostream& out) {
  std::string inv = helpInvocation(cmd);
  if (!inv.empty()) out << commandLine(inv, !isRoot(cmd)) << "\n\n";
  // The first template found going up from the command wins, but it is called with the original
  // command. The plain text below is used only when no ancestor has one.
  for (Command* c = &cmd; c; c = c->Parent())
    if (c->help_template) return c->help_template(cmd, out);
  std::string desc = trimRightSpace(cmd.long_desc.empty() ? cmd.short_desc : cmd.long_desc);
  if (!desc.empty()) out << desc << "\n\n";
  out << "Usage:\n  " << cmd.UseLine() << "\n";
  return {};
}

std::string trimRightSpace(std::string_view s) { return base::TrimRightSpace(s); }
std::string helpDescription(std::string_view text) { return muted(text); }

// Measures display columns, not bytes, so multi-byte characters still line up. `auth` at width 10
// gets six spaces; text already as wide as the column or wider is returned whole, never cut.
std::string padRight(std::string_view v, int width) {
  std::string out(v);
  int w = termstyle::DisplayWidth(out);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string helpRpad(std::string_view s, int width) { return padRight(s, width); }
// Pads before styling, so the width is measured on the plain text without colour codes.
std::string commandPadded(std::string_view text, int width) { return command(helpRpad(text, width)); }

std::string commandDisplay(const Command& cmd) {
  if (cmd.aliases.empty()) return cmd.Name();
  return cmd.Name() + " (" + base::Join(cmd.aliases, ", ") + ")";
}

// The column is at least 10 wide and grows to the longest name with its aliases: `review (vornr)`
// makes it 14. The result fits the list it was given, so separate sections can have different
// widths.
int commandDisplayPadding(const std::vector<Command*>& commands) {
  int width = 10;
  for (Command* c : commands)
    if (c->IsAvailable() || c->Name() == "help")
      width = std::max(width, termstyle::DisplayWidth(commandDisplay(*c)));
  return width;
}

void renderCommandSectionTo(std::ostream& out, std::string_view title,
                            const std::vector<Command*>& commands) {
  // An empty list writes no title either, so callers can pass one without checking.
  if (commands.empty()) return;
  int width = commandDisplayPadding(commands);
  out << section(title) << "\n";
  for (Command* c : commands) {
    std::string desc = c->Name() == "help" ? "Help screen" : c->short_desc;
    out << "  " << logoText(padRight(commandDisplay(*c), width)) << " " << muted(desc) << "\n";
  }
  // The blank line separates this section from the next; callers that return a string trim it from
  // the last one.
  out << "\n";
}

static std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string renderCommandSection(std::string_view title, const std::vector<Command*>& commands) {
  std::ostringstream out;
  renderCommandSectionTo(out, title, commands);
  return trimTrailingNewlines(out.str());
}

// Help is kept by name even when it does not count as available, so it can still be listed.
std::vector<Command*> availableHelpCommands(const std::vector<Command*>& commands) {
  std::vector<Command*> out;
  for (Command* c : commands)
    if (c->IsAvailable() || c->Name() == "help") out.push_back(c);
  return out;
}

// An empty map tells commandSections to print one flat list. That happens when the command has no
// groups or when nothing given belongs to one. A help command without an id goes to the `help`
// group if that is registered.
std::map<std::string, std::vector<Command*>> groupedHelpCommands(Command& cmd,
                                                                 const std::vector<Command*>& commands) {
  std::map<std::string, std::vector<Command*>> grouped;
  if (cmd.Groups().empty()) return grouped;
  for (Command* c : commands) {
    std::string id = base::TrimSpace(c->group_id);
    if (!id.empty())
      grouped[id].push_back(c);
    else if (c->Name() == "help" && cmd.ContainsGroup("help"))
      grouped["help"].push_back(c);
  }
  return grouped;
}

// Null means the group has no preferred order. The lists are static, so the returned pointers stay
// valid for the whole run.
static const std::vector<std::string>* rootHelpCommandOrder(std::string_view groupID) {
  static const std::vector<std::string> setup{"init", "auth"};
  static const std::vector<std::string> work{"review"};
  static const std::vector<std::string> help{"doctor", "version", "help"};
  if (groupID == "setup") return &setup;
  if (groupID == "work") return &work;
  if (groupID == "help") return &help;
  return nullptr;
}

// Preferred names come first in their listed order, and the rest follow in the order given. For
// the setup group, `auth, init, set` becomes `init, auth, set`, as set is not in the preferred
// list. A preferred name that is absent is skipped.
std::vector<Command*> orderedHelpCommands(const std::vector<Command*>& commands, std::string_view groupID) {
  const auto* preferred = rootHelpCommandOrder(groupID);
  if (!preferred || commands.size() < 2) return commands;
  std::vector<Command*> out;
  for (const auto& name : *preferred)
    for (Command* c : commands)
      if (c->Name() == name) {
        out.push_back(c);
        // Takes one command per preferred name.
        break;
      }
  for (Command* c : commands)
    if (std::find(preferred->begin(), preferred->end(), c->Name()) == preferred->end()) out.push_back(c);
  return out;
}

std::string commandSections(Command& cmd) {
  std::vector<Command*> kept = availableHelpCommands(cmd.SortedChildren());
  if (kept.empty()) return {};
  auto grouped = groupedHelpCommands(cmd, kept);
  std::ostringstream out;
  if (grouped.empty()) {
    renderCommandSectionTo(out, "Available Commands:", kept);
    return trimTrailingNewlines(out.str());
  }
  // Sections follow the order in which the groups were registered, not the map's sorted keys, and
  // groups without commands are passed over.
  for (const Group& g : cmd.Groups()) {
    auto it = grouped.find(g.id);
    if (it == grouped.end()) continue;
    renderCommandSectionTo(out, g.title, orderedHelpCommands(it->second, g.id));
  }
  std::vector<Command*> other;
  for (Command* c : kept) {
    // These two tests mirror groupedHelpCommands, so a command already placed in a group is not
    // repeated under the last heading.
    if (!base::TrimSpace(c->group_id).empty()) continue;
    if (c->Name() == "help" && cmd.ContainsGroup("help")) continue;
    other.push_back(c);
  }
  // The heading `Other:` would be odd above help alone, so that case gets its own title.
  bool only_help = other.size() == 1 && other[0]->Name() == "help";
  renderCommandSectionTo(out, only_help ? "Help:" : "Other:", other);
  return trimTrailingNewlines(out.str());
}

Status helpBody(Command& c, std::ostream& out) {
  bool root = isRoot(c);
  // The root skips its description because printRootIntro has already shown the tagline above.
  if (!root) out << trimRightSpace(c.long_desc.empty() ? c.short_desc : c.long_desc) << "\n\n";
  if (c.Runnable() || c.HasSubCommands()) {
    out << section("Usage:") << "\n  ";
    if (c.Runnable()) out << c.UseLine();
    if (c.HasAvailableSubCommands()) {
      // A command that runs and also has subcommands gets two usage lines: its own, then the path
      // with `[command]`.
      if (c.Runnable()) out << "\n  ";
      out << c.CommandPath() << " [command]";
    }
  }
  // Each optional block from here on brings its own blank line in front, so one that is left out
  // leaves no gap.
  if (!c.aliases.empty()) out << "\n\n" << section("Aliases:") << "\n  " << c.NameAndAliases();
  if (!c.example.empty()) out << "\n\n" << section("Examples:") << "\n" << c.example;
  if (c.HasAvailableSubCommands()) out << "\n\n" << commandSections(c);
  if (c.HasAvailableLocalFlags())
    out << "\n\n" << section("Flags:") << "\n" << trimRightSpace(c.Flags().Usages());
  if (c.HasHelpSubCommands()) {
    // The topic column is at least 11 wide and is widened by the paths of all children, not just
    // the help topics printed below.
    size_t width = 11;
    for (Command* child : c.SortedChildren()) width = std::max(width, child->CommandPath().size());
    out << "\n\n" << section("Additional Help Topics:");
    for (Command* child : c.SortedChildren())
      if (child->IsAdditionalHelpTopic())
        out << "\n  " << commandPadded(child->CommandPath(), static_cast<int>(width)) << " "
            << child->short_desc;
  }
  if (c.HasAvailableSubCommands()) {
    out << "\n\n";
    if (root)
      out << muted("Use \"" + c.CommandPath() + " [command] --help\" for more information about a command.");
  }
  out << "\n";
  return {};
}

}  // namespace vorn::cli
