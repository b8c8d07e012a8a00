
{{APPLIED_MESSAGE}}
if vorn_trailer_followed "$1"; then
{{RESOLVER}}
  if [ -n "$vorn_bin" ]; then
    "$vorn_bin" __hooks applypatch-msg --message-path "$1" || {
      echo "vorn applypatch-msg failed; the patch is applied with its message as git wrote it" >&2
    }
  fi
fi
{{EXEC_CHAIN}}
exit 0
