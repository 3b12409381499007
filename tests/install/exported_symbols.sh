#!/bin/sh
# exported_symbols.sh BUILD SOURCE
# Each library in BUILD/lib exports exactly its public interface: the functions its public headers
# declare plus the names its build rule lists (BUILD/exports/NAME.list, made from the headers).
# Any other dynamic symbol, or a listed one that is missing, fails.  Every routine that the
# library adds to the host's exit list by name must be among its exports, because the host
# looks it up in another process after the adding process has died.
set -eu
build=$1 source=$2
status=0
for lib in zphost zorpapi zorpinit zorp; do
  allowed=$build/exports/$lib.list
  exported=$(nm -D --defined-only "$build/lib/lib$lib.so.1" | awk '{print $NF}' | sort -u)
  extra=$(printf '%s\n' "$exported" | grep -v '^$' | grep -vxF -f "$allowed" || true)
  missing=$(grep -v '^$' "$allowed" | grep -vxF -e "$exported" || true)
  if [ -n "$extra" ]; then
    echo "lib$lib.so exports names its headers do not declare:" $extra >&2
    status=1
  fi
  if [ -n "$missing" ]; then
    echo "lib$lib.so lacks declared exports:" $missing >&2
    status=1
  fi
  echo "lib$lib.so:" $exported
done
routines=$(cat "$source"/core/*.cpp "$source"/functions/*.cpp "$source"/macrospace/*.cpp \
                "$source"/queues/*.cpp "$source"/handlers/*.cpp |
           sed -n 's/.*DosExitList(ZP_EXLST_ADD, *\([A-Za-z_][A-Za-z0-9_]*\) *).*/\1/p' | sort -u)
for routine in $routines; do
  if ! grep -qxF "$routine" "$build/exports/zorpapi.list"; then
    echo "exit routine $routine is not exported: add it to ZORPAPI_EXIT_ROUTINES" >&2
    status=1
  fi
done
exit $status
