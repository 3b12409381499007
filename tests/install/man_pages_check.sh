#!/bin/sh
# man_pages_check.sh SOURCE NAMES
# man_pages.sh finds each kind of gap: a copy of the manual passes it, and each copy with one gap
# made in it fails with a message that names the gap.
set -eu
source=$1
names=$2
check=$(dirname "$0")/man_pages.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# gap DESCRIPTION EXPECTED-MESSAGE COMMAND...: COMMAND changes the copy in $work/tree.
gap() {
  description=$1
  expected=$2
  shift 2
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -R "$source/man" "$work/tree/man"
  cp "$names" "$work/names"
  "$@"
  if sh "$check" "$work/tree" "$work/names" 2>"$work/report"; then
    echo "not found: $description" >&2
    status=1
  elif ! grep -qF "$expected" "$work/report"; then
    echo "$description: the report does not say \"$expected\":" >&2
    cat "$work/report" >&2
    status=1
  fi
}

rm -rf "$work/tree" && mkdir -p "$work/tree" && cp -R "$source/man" "$work/tree/man"
sh "$check" "$work/tree" "$names" || { echo "the manual itself does not pass" >&2; exit 1; }

drop_line() { sed -i "/^$(printf '%s' "$2" | sed 's/[.\\/]/\\&/g')\$/d" "$work/tree/man/$1"; }
gap "a page without ENVIRONMENT" "zorpapi_reserve.3: no ENVIRONMENT section" \
  drop_line zorpapi_reserve.3 ".Sh ENVIRONMENT"
gap "a page without FILES" "zorpapi_listings.3: no FILES section" drop_line zorpapi_listings.3 ".Sh FILES"
gap "a page without SEE ALSO" "zpsubcom.1: no SEE ALSO section" drop_line zpsubcom.1 ".Sh SEE ALSO"
gap "SEE ALSO without zorpctl(1)" "zorpd.8: SEE ALSO does not name zorpctl(1)" drop_line zorpd.8 ".Xr zorpctl 1 ,"
gap "SEE ALSO without zpbridge(1)" "zorpctl.1: SEE ALSO does not name zpbridge(1)" drop_line zorpctl.1 ".Xr zpbridge 1 ,"
gap "a service named in no NAME section" "DosSubFree is named in no page's NAME section" \
  drop_line zphost.3 ".Nm DosSubFree ,"
declare_more() { echo ZPNEWLYDECLARED >>"$work/names"; }
gap "a newly declared export" "ZPNEWLYDECLARED is named in no page's NAME section" declare_more
exit $status
