
vorn_gd="${GIT_DIR:-.git}"
if {{FIRST}}[ -z "${GIT_WORK_TREE:-}${GIT_COMMON_DIR:-}" ] && [ -d "$vorn_gd" ] && [ ! -e "$vorn_gd/commondir" ] &&
  [ ! -f "$vorn_gd"/{{HOOK}} ]; then
{{END}}
fi
