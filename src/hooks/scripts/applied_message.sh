# git am and the apply backend of rebase add a sign-off below the message's last trailer,
# which may be vorn's own: only a line right below a trailer line can be one git alone
# would not have added. A message without such a line needs nothing, nor does one that
# is not a readable regular file; a long one is vorn's to read.
vorn_trailer_followed() {
  [ -f "$1" ] && [ -r "$1" ] || return 1
  vorn_count=0
  vorn_above=""
  vorn_line=""
  while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
    vorn_count=$((vorn_count + 1))
    [ "$vorn_count" -le 200 ] || return 0
    if [ -n "$vorn_above" ]; then
      case "$vorn_line" in *[!\ \	]*) return 0 ;; esac
    fi
    vorn_above=""
    case "${vorn_line#"${vorn_line%%[! 	]*}"}" in {{TRAILER_PREFIX}}*) vorn_above=1 ;; esac
  done < "$1"
  return 1
}
