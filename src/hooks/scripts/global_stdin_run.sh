if [ -n "$vorn_stdin" ]; then
  "$vorn_local_hook" "$@" < "$vorn_stdin"
elif [ -n "$vorn_input" ]; then
  printf '%s' "${vorn_input%.}" | "$vorn_local_hook" "$@"
else
  {{RUN}}"$vorn_local_hook" "$@"
fi
exit $?
