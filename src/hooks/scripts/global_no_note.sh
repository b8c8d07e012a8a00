[ ! -s "$1{{PREPARED_SUFFIX}}" ] &&
