
{{RESOLVER}}
vorn_remote="$1"
vorn_url="$2"
{{PUSHED_REFS}}
# One capture for the whole push.
vorn_capture_push() {
  vorn_pushed_refs
  [ -n "$vorn_refs" ] || return 0
{{CAPTURE_PUSH}}
}
# A bare repository has no work tree to capture; git says so in GIT_IMPLICIT_WORK_TREE.
vorn_capture=""
if [ -n "$vorn_bin" ] && [ "${GIT_IMPLICIT_WORK_TREE:-1}" != 0 ]; then
  vorn_capture=1
fi
vorn_resolve_local_hook pre-push
if [ -z "$vorn_local_hook" ]; then
  if [ -n "$vorn_capture" ]; then
    vorn_capture_push
  else
    # Always drain stdin so git never blocks writing refs to this hook.
    while read -r vorn_line; do :; done
  fi
  exit 0
fi
{{STDIN_COPY}}
if [ -n "$vorn_capture" ] && [ -n "$vorn_stdin" ]; then
  vorn_capture_push < "$vorn_stdin"
  # The repository's own hook may hand vorn this push again (its manager's entry, vorn's
  # line): vorn knows it by this and captures it once.
  if [ -n "$vorn_refs" ]; then
    {{CAPTURED_PUSH_VAR}}="$vorn_remote
$vorn_refs"
    export {{CAPTURED_PUSH_VAR}}
  fi
fi
{{STDIN_RUN}}
