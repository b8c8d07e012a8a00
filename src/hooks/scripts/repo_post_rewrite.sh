#!/bin/sh
{{MARKER}}
{{RESOLVER}}
{{GIT_DIRS}}
{{FILED_AMEND}}
vorn_taken=""
vorn_whole=""
if [ "$1" = amend ]; then
  vorn_read_amend
  vorn_amend_filed && exit 0
fi
vorn_with_input exec "$vorn_bin" __hooks post-rewrite
