#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{GIT_DIRS}}
{{PICK_NOTE}}
vorn_note_pick && exit 0
exec "$vorn_bin" __hooks post-commit
