# A commit the rebase makes in its own process (a pick, a fixup or a squash without the
# editor; `git commit`, which the user, an exec line or an editing step runs, hands its
# hooks the author's date) is recorded when the rebase ends: its id waits in the rebase's
# folder, which an abort removes with it. Anything else, or anything the files do not
# tell, goes to vorn now.
vorn_note_pick() {
  [ -n "${GIT_CHERRY_PICK_HELP:-}" ] || return 1
  [ -z "${GIT_AUTHOR_DATE:-}" ] || return 1
  vorn_find_git_dirs
  vorn_rebase="$vorn_git_dir/rebase-merge"
  [ -n "$vorn_git_dir" ] && [ -d "$vorn_rebase" ] && [ -f "$vorn_rebase/done" ] || return 1
  vorn_head=""
  [ -f "$vorn_git_dir/HEAD" ] && IFS= read -r vorn_head < "$vorn_git_dir/HEAD" || return 1
  case "$vorn_head" in ""|*[!0123456789abcdef]*) return 1 ;; esac
  [ "${#vorn_head}" -eq 40 ] || [ "${#vorn_head}" -eq 64 ] || return 1
  vorn_picked="$vorn_rebase/{{PICKED_FILE}}"
  # Appended to only where absent or a regular file: a pipe there would hold the pick up, a
  # link would lead the ids out of the rebase's folder. Such a pick goes to vorn.
  [ ! -L "$vorn_picked" ] && { [ ! -e "$vorn_picked" ] || [ -f "$vorn_picked" ]; } || return 1
  printf '%s\n' "$vorn_head" 2>/dev/null >> "$vorn_picked"
}
