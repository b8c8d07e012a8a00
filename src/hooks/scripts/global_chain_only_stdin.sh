
{{EXEC_CHAIN}}
# Drain the data git feeds this hook so it never sees a short write.
while read -r vorn_line; do :; done
exit 0
