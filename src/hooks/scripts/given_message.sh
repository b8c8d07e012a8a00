# A message given whole (-m, -F) with no editor to follow, of plain lines below which vorn
# would add its trailer as a paragraph of its own, is stamped here with the id the last
# vorn process left for it, without starting vorn: the id is used once. A setting that may
# change the stamp (the opt-out, a comment string, a cleanup mode, trailer rules, an
# include), or a message of any other shape, goes to vorn.
vorn_settings_plain() {
  [ -z "${GIT_CONFIG_PARAMETERS:-}${GIT_CONFIG_COUNT:-}${GIT_CONFIG:-}" ] || return 1
  vorn_system=""
  case "${GIT_CONFIG_NOSYSTEM:-}" in
    "" | 0 | [Ff][Aa][Ll][Ss][Ee] | [Nn][Oo] | [Oo][Ff][Ff]) vorn_system="${GIT_CONFIG_SYSTEM:-/etc/gitconfig}" ;;
  esac
  if [ -n "${GIT_CONFIG_GLOBAL+set}" ]; then
    set -- "$GIT_CONFIG_GLOBAL"
  else
    set -- "${HOME:-/nonexistent}/.gitconfig" "${XDG_CONFIG_HOME:-${HOME:-/nonexistent}/.config}/git/config"
  fi
  for vorn_file in "$vorn_system" "$@" "$vorn_common_dir/config" "$vorn_git_dir/config.worktree"; do
    [ -n "$vorn_file" ] && [ -e "$vorn_file" ] || continue
    [ -f "$vorn_file" ] && [ -r "$vorn_file" ] || return 1
    while IFS= read -r vorn_line || [ -n "$vorn_line" ]; do
      case "$vorn_line" in
        *[Ee][Nn][Aa][Bb][Ll][Ee][Dd]* | *[Ii][Nn][Cc][Ll][Uu][Dd][Ee]* | *[Cc][Oo][Mm][Mm][Ee][Nn][Tt]* | \
          *[Cc][Ll][Ee][Aa][Nn][Uu][Pp]* | *[Tt][Rr][Aa][Ii][Ll][Ee][Rr]*) return 1 ;;
      esac
    done < "$vorn_file"
  done
}
vorn_stamp_given() {
  [ "$2" = message ] && [ -f "$1" ] && [ -r "$1" ] || return 1
  # Any note beside the message, even an empty one, is vorn's to remove.
  [ ! -e "$1{{PREPARED_SUFFIX}}" ] && [ ! -h "$1{{PREPARED_SUFFIX}}" ] || return 1
  vorn_find_git_dirs
  [ -n "$vorn_git_dir" ] && [ -n "$vorn_common_dir" ] || return 1
  vorn_id_file="$vorn_git_dir/{{NEXT_REVISION_FILE}}"
  [ -f "$vorn_id_file" ] && [ ! -h "$vorn_id_file" ] && [ -s "$vorn_id_file" ] || return 1
  vorn_settings_plain || return 1
  vorn_below=""
  vorn_count=0
  vorn_line=""
  vorn_last=""
  while IFS= read -r vorn_line; do
    vorn_count=$((vorn_count + 1))
    [ "$vorn_count" -le 100 ] && vorn_body_line "$vorn_line" || return 1
    vorn_last="$vorn_line"
  done < "$1"
  [ -z "$vorn_line" ] && [ -n "$vorn_last" ] && [ -z "$vorn_blank" ] || return 1
  vorn_id=""
  IFS= read -r vorn_id < "$vorn_id_file" || return 1
  case "$vorn_id" in "" | *[!{{ALNUM}}_-]*) return 1 ;; esac
  : > "$vorn_id_file" || return 1
  printf '\n%s%s\n' {{TRAILER_PREFIX}} "$vorn_id" >> "$1"
}
