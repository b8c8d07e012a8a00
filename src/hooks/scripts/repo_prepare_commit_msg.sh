#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{GIT_DIRS}}
{{STAMPED_MESSAGE}}
[ "${GIT_EDITOR-}" = : ] && { vorn_already_stamped "$1" || vorn_stamp_given "$1" "$2"; } && exit 0
exec "$vorn_bin" __hooks prepare-commit-msg --message-path "$1" --source "$2"
