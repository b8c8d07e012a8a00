
{{RESOLVER}}
{{PICK_NOTE}}
vorn_resolve_local_hook post-commit
if [ -n "$vorn_bin" ] && ! vorn_note_pick; then
  [ -n "$vorn_local_hook" ] || exec "$vorn_bin" __hooks post-commit
  "$vorn_bin" __hooks post-commit
fi
if [ -n "$vorn_local_hook" ]; then
  exec "$vorn_local_hook" "$@"
fi
exit 0
