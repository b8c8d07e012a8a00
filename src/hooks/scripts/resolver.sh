vorn_bin={{VORN_BIN}}
case "$vorn_bin" in /*) ;; *) vorn_bin="" ;; esac
{{PATH_LOOKUP}}
