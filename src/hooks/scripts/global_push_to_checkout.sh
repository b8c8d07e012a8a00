
{{EXEC_CHAIN}}
vorn_refuse() {
  echo "$1" >&2
  exit 1
}
[ -n "${GIT_WORK_TREE:-}" ] && cd "$GIT_WORK_TREE" 2>/dev/null || vorn_refuse "Up-to-date check failed"
git update-index -q --ignore-submodules --refresh >&2 || vorn_refuse "Up-to-date check failed"
git diff-files --quiet --ignore-submodules -- >&2 || vorn_refuse "Working directory has unstaged changes"
# A branch without a commit yet is compared with the empty tree.
vorn_head=HEAD
git rev-parse -q --verify HEAD >/dev/null 2>&1 || vorn_head="$(git hash-object -t tree /dev/null)"
git diff-index --quiet --cached --ignore-submodules "$vorn_head" -- >&2 ||
  vorn_refuse "Working directory has staged changes"
git read-tree -u -m "$1" >&2 || vorn_refuse "Could not update working tree to new HEAD"
exit 0
