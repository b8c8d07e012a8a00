# The refs git pushes, one line each: a deletion has nothing to capture and a tag no
# commits of its own, so a push of those alone starts nothing.
vorn_pushed_refs() {
  vorn_refs=""
  while read vorn_local_ref vorn_local_sha vorn_remote_ref vorn_remote_sha
  do
    case "$vorn_local_sha" in *[!0]*) ;; *) continue ;; esac
    case "$vorn_remote_ref" in refs/tags/*) continue ;; esac
    vorn_refs="$vorn_refs$vorn_local_ref $vorn_local_sha $vorn_remote_ref $vorn_remote_sha
"
  done
}
