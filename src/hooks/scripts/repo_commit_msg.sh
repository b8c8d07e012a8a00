#!/bin/sh
{{MARKER}}
[ -s "$1{{PREPARED_SUFFIX}}" ] || exit 0
{{CANCEL_UNTOUCHED}}
vorn_cancel_untouched "$1"
exit 0
