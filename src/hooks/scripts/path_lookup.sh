if [ ! -f "$vorn_bin" ] || [ ! -x "$vorn_bin" ]; then
  vorn_bin=""
  vorn_dirs="$PATH:"
  while [ -n "$vorn_dirs" ]; do
    vorn_at="${vorn_dirs%%:*}"
    vorn_dirs="${vorn_dirs#*:}"
    vorn_at="${vorn_at:-.}/vorn"
    if [ -f "$vorn_at" ] && [ -x "$vorn_at" ]; then
      vorn_bin="$vorn_at"
      break
    fi
  done
fi
