#!/bin/sh
# man_pages.sh SOURCE NAMES
# Every manual page in SOURCE/man renders without a warning (mandoc's lint at level warning), has
# the sections ENVIRONMENT, FILES and SEE ALSO, and its SEE ALSO names zorpctl(1) and zpbridge(1)
# (but for their own pages).  Every public function named in the file NAMES, one a line (what the
# public headers declare), is named in the NAME section (.Nm) of some page.
set -eu
source=$1
names=$2
# The fault-injection calls exist for the project's tests; zphost(3) refers to the header for them.
test_only="ZpHostInjectFault ZpHostKillPoint ZpHostClearFaults"

status=0
complain() {
  printf '%s\n' "$*" >&2
  status=1
}

# The lines of section $2 of page $1, without its .Sh line.
section() {
  awk -v wanted="$2" '/^\.Sh / { inside = (substr($0, 5) == wanted); next } inside' "$1"
}

count=0
for page in "$source"/man/*.[1-8]; do
  count=$((count + 1))
  if ! report=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$report" ]; then
    complain "$report"
  fi
  for wanted in ENVIRONMENT FILES "SEE ALSO"; do
    grep -qx "\.Sh $wanted" "$page" || complain "$page: no $wanted section"
  done
  title=$(basename "$page")
  for program in zorpctl zpbridge; do
    [ "$title" = "$program.1" ] && continue
    section "$page" "SEE ALSO" | grep -q "^\.Xr $program 1\( \|$\)" ||
      complain "$page: SEE ALSO does not name $program(1)"
  done
done
[ "$count" -gt 0 ] || { echo "no manual pages in $source/man" >&2; exit 1; }

[ -s "$names" ] || { echo "no public names in $names" >&2; exit 1; }
named=$(for page in "$source"/man/*.[1-8]; do
  section "$page" NAME | awk '$1 == ".Nm" && NF > 1 { print $2 }'
done)
while read -r name; do
  case " $test_only " in *" $name "*) continue ;; esac
  printf '%s\n' "$named" | grep -qx "$name" || complain "$name is named in no page's NAME section"
done < "$names"
exit $status
