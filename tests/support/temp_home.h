#pragma once
// A hermetic home for one test: temp HOME, VORN_HOME, TMPDIR and git configuration, with every
// credential, service, colour and terminal variable cleared. The working directory is the temp folder while
// it lives (so no command under test finds the source checkout as its repository). Restores the process
// environment and working directory when destroyed.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Root() const { return root_; }             // the mkdtemp folder (real path)
  const std::string& Home() const { return home_; }             // <root>/home, the HOME
  const std::string& VornHome() const { return vorn_home_; }    // <home>/.vorn, the VORN_HOME
  const std::string& Tmp() const { return tmp_; }               // <root>/tmp, the TMPDIR
  const std::string& GitConfig() const { return git_config_; }  // GIT_CONFIG_GLOBAL file

  // The variables this home set, for a child's RunOptions::env_set (they are already in
  // the process environment, so children inherit them anyway).
  std::vector<std::pair<std::string, std::string>> Env() const;

  // Sets or clears a variable for the rest of the test; the old value comes back at destruction.
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

  // Variables cleared on construction (names; prefixes end in '_' and '*').
  static const std::vector<std::string>& ClearedVars();

 private:
  void Remember(const std::string& name);

  std::string root_, home_, vorn_home_, tmp_, git_config_;
  std::string old_cwd_;                                      // restored at destruction
  std::map<std::string, std::optional<std::string>> saved_;  // original values
  std::vector<std::pair<std::string, std::string>> set_;
};

}  // namespace vorn::test
