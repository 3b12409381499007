#!/bin/sh
# man_pages.sh SOURCE
# Every manual page in SOURCE/man renders without a warning (mandoc's lint at level warning).
set -eu
status=0
count=0
for page in "$1"/man/*.[1-8]; do
  count=$((count + 1))
  if ! report=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$report" ]; then
    printf '%s\n' "$report" >&2
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "no manual pages in $1/man" >&2; exit 1; }
exit $status
