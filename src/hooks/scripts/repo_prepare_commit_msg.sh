#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{STAMPED_MESSAGE}}
[ "${GIT_EDITOR-}" = : ] && vorn_already_stamped "$1" && exit 0
exec "$vorn_bin" __hooks prepare-commit-msg --message-path "$1" --source "$2"
