{{INDENT}}"$vorn_bin" capture push --remote "{{REMOTE}}" --stdin >&2 <<vorn_refs_end || true
$vorn_refs
vorn_refs_end
