#pragma once
// The theme as the commands use it, the styled help of every command and the root screen.
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace vorn::cli {

std::string success(std::string_view text);
std::string section(std::string_view text);
std::string command(std::string_view text);
std::string muted(std::string_view text);
std::string danger(std::string_view text);
std::string value(std::string_view text);
std::string labelValue(std::string_view label, std::string_view value);
std::string commandLine(std::string_view invocation, bool accentCommand);
// Bold cyan (colour 6) written directly, so it shows even through a pipe; line by line.
std::string logoText(std::string_view text);

// The six-row block-letter banner.
extern const char* const kRootBanner;

// Sources of the root screen's status lines. The defaults report nothing stored; the
// credential and inference-key subsystems replace them.
struct RootSignIn {
  std::string login;  // non-blank when signed in
};
struct RootInferenceKey {
  std::string provider;  // "anthropic" or "openai"
  std::string key;
};
extern std::function<std::optional<RootSignIn>()> rootSignInSource;
extern std::function<std::optional<RootInferenceKey>()> rootInferenceKeySource;

Status printRootHelp(Command& cmd);
void printRootIntro(std::ostream& out);
std::string rootAuthStatusLine();
std::string rootInferenceStatusLine();
std::string maskedAPIKey(std::string_view key);

// The help function NewRoot installs on the root (inherited by every command).
void rootHelpFunc(Command& cmd);
void installHelpStyling(Command& root);
Status renderHelpTemplate(Command& cmd, std::ostream& out);
// The help body every command's template writes.
Status helpBody(Command& cmd, std::ostream& out);
std::string helpInvocation(Command& cmd);
std::string commandSections(Command& cmd);
std::vector<Command*> orderedHelpCommands(const std::vector<Command*>& commands, std::string_view groupID);
std::vector<Command*> availableHelpCommands(const std::vector<Command*>& commands);
std::map<std::string, std::vector<Command*>> groupedHelpCommands(Command& cmd,
                                                                 const std::vector<Command*>& commands);
std::string renderCommandSection(std::string_view title, const std::vector<Command*>& commands);
void renderCommandSectionTo(std::ostream& out, std::string_view title, const std::vector<Command*>& commands);
std::string commandDisplay(const Command& cmd);
int commandDisplayPadding(const std::vector<Command*>& commands);
std::string padRight(std::string_view value, int width);
std::string commandPadded(std::string_view text, int width);
std::string helpRpad(std::string_view s, int width);
std::string trimRightSpace(std::string_view s);
std::string helpDescription(std::string_view text);

}  // namespace vorn::cli
