# A message that provably carries its one trailer already (a rebase pick, a cherry-pick,
# an amend without the editor) is left as vorn would leave it, without starting vorn:
# the trailer alone ends it, after one blank line below a body; no other line starts with
# the trailer's key or, below the first paragraph, looks like a trailer; every line
# begins with a letter or a digit after its blanks. A note of an earlier commit beside it
# is vorn's to remove. Anything else goes to vorn.
vorn_body_line() {
  vorn_rest="${1#"${1%%[! 	]*}"}"
  vorn_blank=""
  case "$vorn_rest" in
    "") vorn_blank=1; vorn_below=1; return 0 ;;
    [{{ALNUM}}]*) ;;
    *) return 1 ;;
  esac
  case "$vorn_rest" in {{TRAILER_KEY}}*) return 1 ;; esac
  [ -n "$vorn_below" ] || return 0
  case "$vorn_rest" in
    *:*) case "${vorn_rest%%:*}" in *[!{{ALNUM}}\ \	-]*) ;; *) return 1 ;; esac ;;
  esac
}
vorn_already_stamped() {
  [ -f "$1" ] && [ -r "$1" ] && [ ! -s "$1{{PREPARED_SUFFIX}}" ] || return 1
  vorn_below=""
  vorn_count=0
  vorn_a=""
  vorn_b=""
  vorn_c=""
  vorn_line=""
  # The shell reads a byte at a time: a long message is vorn's.
  while IFS= read -r vorn_line; do
    vorn_count=$((vorn_count + 1))
    [ "$vorn_count" -le 100 ] || return 1
    if [ "$vorn_count" -gt 3 ]; then
      vorn_body_line "$vorn_a" || return 1
    fi
    vorn_a="$vorn_b"
    vorn_b="$vorn_c"
    vorn_c="$vorn_line"
  done < "$1"
  [ -z "$vorn_line" ] && [ "$vorn_count" -ge 3 ] && [ -z "$vorn_b" ] || return 1
  vorn_body_line "$vorn_a" && [ -z "$vorn_blank" ] || return 1
  vorn_prefix={{TRAILER_PREFIX}}
  case "$vorn_c" in "$vorn_prefix"?*) ;; *) return 1 ;; esac
  case "${vorn_c#"$vorn_prefix"}" in *[!{{ALNUM}}_-]*) return 1 ;; esac
}
