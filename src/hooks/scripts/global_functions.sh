
{{GIT_DIRS}}

# A repository's own core.hooksPath has git run these scripts only when it names this
# directory, and then nothing of the repository's is chained. Only git can tell whether
# it is set (config may include other files, -c sets it on the command line), so git is
# asked unless the repository's config files name no hooksPath and include nothing.
vorn_may_set_hooks_path() {
  [ -n "$vorn_git_dir" ] && [ -n "$vorn_common_dir" ] || return 0
  [ -z "${GIT_CONFIG_PARAMETERS:-}${GIT_CONFIG_COUNT:-}${GIT_CONFIG:-}" ] || return 0
  for vorn_file in "$vorn_common_dir/config" "$vorn_git_dir/config.worktree"; do
    [ -f "$vorn_file" ] || continue
    [ -r "$vorn_file" ] || return 0
    while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
      case "$vorn_line" in
        *[Hh][Oo][Oo][Kk][Ss][Pp][Aa][Tt][Hh]*|*[Ii][Nn][Cc][Ll][Uu][Dd][Ee]*) return 0 ;;
      esac
    done < "$vorn_file"
  done
  return 1
}

# git skips a hook that is not executable, and says so unless advice.ignoredHook is off.
vorn_ignored_hook() {
  [ "$(git config --type=bool --get advice.ignoredHook 2>/dev/null)" = false ] && return 0
  echo "hint: The '$1' hook was ignored because it's not set as executable." >&2
  echo "hint: You can disable this warning with \`git config advice.ignoredHook false\`." >&2
}

vorn_resolve_local_hook() {
  vorn_local_hook=""
  vorn_hook_name="$1"
  vorn_find_git_dirs
  if [ -z "$vorn_common_dir" ]; then
    vorn_common_dir="$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)"
    [ -n "$vorn_common_dir" ] || return 0
  fi
  # git runs this script only where the hooks path it takes names this directory, so a
  # repository's own core.hooksPath never leads elsewhere: without a hook in the common
  # dir nothing is chained, and the settings are not read.
  vorn_candidate="$vorn_common_dir/hooks/$vorn_hook_name"
  [ -f "$vorn_candidate" ] || return 0
  vorn_dir=""
  if vorn_may_set_hooks_path; then
    # Masking the global/system config keeps this from resolving to the VORN dir.
    vorn_dir="$(GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null git config --type=path --get core.hooksPath 2>/dev/null)"
  fi
  [ -n "$vorn_dir" ] || vorn_dir="$vorn_common_dir/hooks"
  # A relative directory counts from where git runs the hook, which is here; the hook
  # gets the path git itself would give it, without a leading "./".
  case "$vorn_dir" in ./?*) vorn_dir="${vorn_dir#./}" ;; esac
  # Never chain back into this directory: that would recurse forever.
  if [ "$vorn_dir" = "$vorn_global_hooks_dir" ]; then
    return 0
  fi
  case "$vorn_dir" in
    {{HOOKS_DIR}}/*) return 0 ;;
  esac
  vorn_candidate="$vorn_dir/$vorn_hook_name"
  [ -f "$vorn_candidate" ] || return 0
  if [ ! -x "$vorn_candidate" ]; then
    vorn_ignored_hook "$vorn_candidate"
    return 0
  fi
  # A repo that ran plain `vorn init` has VORN's own hook here; running it would
  # repeat the work this script just did.
  if grep -q '# vorn lifecycle hooks' "$vorn_candidate" 2>/dev/null; then
    return 0
  fi
  vorn_local_hook="$vorn_candidate"
}
