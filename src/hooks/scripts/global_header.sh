#!/bin/sh
{{MARKER}}
{{GLOBAL_MARKER}}
# Installed by `vorn init --global`. A global core.hooksPath makes git ignore
# every repository's own .git/hooks, so each script here does VORN's work (if any)
# and then runs the repository's own hook of the same name.
# Opt a repository out with: git config vorn.enabled false

vorn_global_hooks_dir={{HOOKS_DIR}}
vorn_local_hook=""
