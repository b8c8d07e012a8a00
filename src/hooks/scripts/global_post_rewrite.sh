
{{RESOLVER}}
{{FILED_AMEND}}
vorn_resolve_local_hook post-rewrite
vorn_taken=""
vorn_whole=""
if [ "$1" = amend ]; then
  vorn_read_amend
  if vorn_amend_filed; then
    [ -n "$vorn_local_hook" ] || exit 0
    vorn_with_input "$vorn_local_hook" "$@"
    exit $?
  fi
fi
if [ -z "$vorn_local_hook" ]; then
  [ -z "$vorn_bin" ] || vorn_with_input exec "$vorn_bin" __hooks post-rewrite
  while read -r vorn_line; do :; done
  exit 0
fi
{{STDIN_COPY}}
if [ -n "$vorn_bin" ] && [ -n "$vorn_stdin" ]; then
  "$vorn_bin" __hooks post-rewrite < "$vorn_stdin"
fi
{{STDIN_RUN}}
