
{{EXEC_CHAIN}}
exit 0
