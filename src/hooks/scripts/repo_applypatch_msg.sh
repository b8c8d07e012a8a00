#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{APPLIED_MESSAGE}}
vorn_trailer_followed "$1" || exit 0
"$vorn_bin" __hooks applypatch-msg --message-path "$1" || {
  echo "vorn applypatch-msg failed; the patch is applied with its message as git wrote it" >&2
}
exit 0
