# An empty message, or a template left as it was, cancels the commit: when the message
# holds nothing of the user's but the trailer (git's own trailing blanks and CR ignored),
# the trailer goes again and git's own checks refuse it; emptied, blank lines go with it,
# so verbatim refuses it too. So does an amend! fixup's message whose subject alone is
# left. prepare-commit-msg left a note beside the message only when an editor showed it;
# without one this costs a file test.
vorn_cancel_untouched() {
  vorn_prepared="$1{{PREPARED_SUFFIX}}"
  [ -s "$vorn_prepared" ] || return 0
  vorn_scissors=""
  vorn_comment=""
  vorn_trailer=""
  vorn_given=""
  {
    IFS= read -r vorn_scissors
    IFS= read -r vorn_comment
    IFS= read -r vorn_trailer
    while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
      vorn_given="$vorn_given$vorn_line
"
    done
  } < "$vorn_prepared"
  true 2>/dev/null > "$vorn_prepared"
  [ -n "$vorn_trailer" ] || return 0
  vorn_amend=""
  if [ "$vorn_given" = "{{PREPARED_AMEND_BODY}}" ]; then
    vorn_amend=1
    vorn_given=""
  fi
  vorn_cr="$(printf '\r')"
  # What git's cleanup leaves for its checks, built until it is more than git gave.
  vorn_text=""
  vorn_blank=""
  vorn_found=""
  while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
    case "$vorn_line" in "Signed-off-by: "*) [ -z "$vorn_amend" ] || [ -n "$vorn_text" ] || return 0; continue ;; esac
    vorn_line="${vorn_line%"${vorn_line##*[! 	$vorn_cr]}"}"
    [ "$vorn_line" != "$vorn_scissors" ] || break
    if [ -n "$vorn_comment" ]; then
      case "$vorn_line" in "$vorn_comment"*) continue ;; esac
    fi
    if [ "$vorn_line" = "$vorn_trailer" ]; then
      vorn_found=1
      continue
    fi
    if [ -z "$vorn_line" ]; then
      [ -z "$vorn_text" ] || vorn_blank=1
      continue
    fi
    if [ -n "$vorn_blank" ]; then
      # A body below the subject: an amend! message passes git's check.
      [ -z "$vorn_amend" ] || return 0
      vorn_text="$vorn_text
"
      vorn_blank=""
    fi
    vorn_text="$vorn_text$vorn_line
"
    [ -n "$vorn_amend" ] || case "$vorn_given" in "$vorn_text"*) ;; *) return 0 ;; esac
  done < "$1"
  [ -n "$vorn_found" ] || return 0
  if [ -n "$vorn_amend" ]; then
    case "$vorn_text" in "" | "amend! "*) ;; *) return 0 ;; esac
  else
    [ -z "$vorn_text" ] || [ "$vorn_text" = "$vorn_given" ] || return 0
  fi
  # Where comment lines count (verbatim), an emptied message goes to its last blank line.
  vorn_rest=""
  vorn_below=""
  while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
    vorn_cut="${vorn_line%"${vorn_line##*[! 	$vorn_cr]}"}"
    [ "$vorn_cut" != "$vorn_scissors" ] || vorn_below=1
    if [ -z "$vorn_below" ]; then
      [ "$vorn_cut" != "$vorn_trailer" ] || continue
      [ -n "$vorn_comment$vorn_text$vorn_cut" ] || continue
    fi
    vorn_rest="$vorn_rest$vorn_line
"
  done < "$1"
  printf '%s' "$vorn_rest" > "$1"
}
