#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{PUSHED_REFS}}
vorn_pushed_refs
[ -n "$vorn_refs" ] || exit 0
{{CAPTURE_PUSH}}
exit 0
