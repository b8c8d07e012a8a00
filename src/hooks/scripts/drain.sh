while read -r vorn_line; do :; done
