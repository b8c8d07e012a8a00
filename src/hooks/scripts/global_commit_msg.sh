
{{CANCEL_UNTOUCHED}}
vorn_cancel_untouched "$1"
{{EXEC_CHAIN}}
exit 0
