# An amend that post-commit's vorn filed completely left a note naming the one pair git
# reports: the rewrite then needs no vorn. git's input is read for an amend only, and what
# was read reaches vorn and the repository's own hook as git wrote it.
vorn_read_amend() {
  vorn_taken=""
  vorn_whole=""
  vorn_pair=""
  vorn_more=""
  if IFS= read -r vorn_pair; then
    vorn_taken="$vorn_pair
"
    if IFS= read -r vorn_more; then
      vorn_taken="$vorn_taken$vorn_more
"
    elif [ -z "$vorn_more" ]; then
      vorn_whole=1
    else
      vorn_taken="$vorn_taken$vorn_more"
    fi
  else
    vorn_taken="$vorn_pair"
  fi
}
# True where git's input was that one line and the note holds it alone. The note goes
# either way, so it never answers for a later amend.
vorn_amend_filed() {
  vorn_find_git_dirs
  [ -n "$vorn_git_dir" ] && [ -s "$vorn_git_dir/{{FILED_AMEND_FILE}}" ] || return 1
  vorn_note="$vorn_git_dir/{{FILED_AMEND_FILE}}"
  vorn_noted=""
  vorn_extra=""
  { IFS= read -r vorn_noted && ! IFS= read -r vorn_extra && [ -z "$vorn_extra" ]; } 2>/dev/null < "$vorn_note" ||
    vorn_noted=""
  true 2>/dev/null > "$vorn_note"
  [ -n "$vorn_whole" ] && [ -n "$vorn_noted" ] && [ "$vorn_noted" = "$vorn_pair" ]
}
# Runs the command on git's input: what was read first, then the rest.
vorn_with_input() {
  if [ -n "$vorn_whole" ]; then
    "$@" <<vorn_input_end
$vorn_pair
vorn_input_end
  elif [ -n "$vorn_taken" ]; then
    { printf '%s' "$vorn_taken"; exec cat; } | "$@"
  else
    "$@"
  fi
}
