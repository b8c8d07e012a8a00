{{INDENT}}# Without a hook of the repository's own git refuses the refs it would hand one.
{{INDENT}}echo "error: cannot find hook 'proc-receive'" >&2
{{INDENT}}exit 1
