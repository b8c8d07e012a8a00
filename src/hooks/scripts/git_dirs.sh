# The repository's git dirs from what git gives every hook: GIT_DIR names them for a
# linked worktree and a bare repository, else the working directory is the top of the
# work tree with its .git folder or file. Empty where that does not tell; git is asked then.
vorn_find_git_dirs() {
  vorn_git_dir=""
  vorn_common_dir=""
  [ -z "${GIT_WORK_TREE:-}${GIT_COMMON_DIR:-}" ] || return 0
  vorn_git_dir="${GIT_DIR:-}"
  if [ -z "$vorn_git_dir" ]; then
    if [ -d .git ]; then
      vorn_git_dir=.git
    elif [ -f .git ] && [ -r .git ]; then
      vorn_line=""
      IFS= read -r vorn_line < .git
      case "$vorn_line" in
        "gitdir: "?*) vorn_git_dir="${vorn_line#gitdir: }" ;;
      esac
    fi
  fi
  [ -n "$vorn_git_dir" ] && [ -d "$vorn_git_dir" ] || { vorn_git_dir=""; return 0; }
  vorn_common_dir="$vorn_git_dir"
  if [ -f "$vorn_git_dir/commondir" ]; then
    vorn_line=""
    [ -r "$vorn_git_dir/commondir" ] && IFS= read -r vorn_line < "$vorn_git_dir/commondir"
    # git names a linked worktree's common dir by its real path.
    case "$vorn_line" in
      "") vorn_common_dir="" ;;
      /*) vorn_common_dir="$vorn_line" ;;
      *)
        case "$vorn_line:$vorn_git_dir" in
          ../..:/*/worktrees/?*) vorn_common_dir="${vorn_git_dir%/worktrees/*}" ;;
          *) vorn_common_dir="$(cd "$vorn_git_dir/$vorn_line" 2>/dev/null && pwd -P)" ;;
        esac ;;
    esac
    [ -d "$vorn_common_dir" ] || vorn_common_dir=""
  fi
}
