
{{RESOLVER}}
{{STAMPED_MESSAGE}}
if [ -n "$vorn_bin" ] && { [ "${GIT_EDITOR-}" != : ] || ! { vorn_already_stamped "$1" || vorn_stamp_given "$1" "$2"; }; }; then
  "$vorn_bin" __hooks prepare-commit-msg --message-path "$1" --source "$2" || {
    echo "vorn prepare-commit-msg failed; commit continues without a VORN trailer" >&2
  }
fi
{{EXEC_CHAIN}}
exit 0
