{{RESOLVER}}
[ -n "$vorn_bin" ] || exit 0
