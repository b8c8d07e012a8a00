vorn_stdin="$(mktemp "${TMPDIR:-/tmp}/vorn-{{HOOK}}.XXXXXX" 2>/dev/null)" || vorn_stdin=""
vorn_input=""
if [ -n "$vorn_stdin" ]; then
  trap 'rm -f "$vorn_stdin"' EXIT
  vorn_input="{{TAKEN}}$(cat; echo .)"
  if ! printf '%s' "${vorn_input%.}" > "$vorn_stdin" 2>/dev/null; then
    rm -f "$vorn_stdin"
    vorn_stdin=""
  fi
fi
