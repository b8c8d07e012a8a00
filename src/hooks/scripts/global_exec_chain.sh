vorn_resolve_local_hook {{HOOK}}
if [ -n "$vorn_local_hook" ]; then
  exec "$vorn_local_hook" "$@"
fi
