#!/bin/sh
# package_test.sh BUILD
# Builds the Debian package of the build tree (as `make package` does, into a directory of its
# own) and checks its control fields and contents with dpkg-deb.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zorp-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/zorpapi_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no zorpapi_*.deb was made"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zorpapi ] || fail "the package is named '$(field Package)'"
[ "$(field Version)" = 1.0.0 ] || fail "the package has the version '$(field Version)'"
depends=$(field Depends)
for library in libsystemd0 libnats; do
  case "$depends" in *"$library"*) ;; *) fail "Depends does not name $library: $depends" ;; esac
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
for f in /usr/bin/zorpd /usr/bin/zorpctl /usr/bin/zpsubcom /usr/include/zorpapi.h /usr/lib/libzorpapi.so.1 \
         /usr/lib/libzphost.so.1.0.0 /usr/lib/zorpapi.so /usr/lib/pkgconfig/zorpapi.pc \
         /usr/lib/cmake/ZorpApi/ZorpApiConfig.cmake /usr/share/zorpapi/ZRP.MSG /usr/share/man/man8/zorpd.8 \
         /usr/share/man/man3/zorpapi_queues.3 /usr/lib/systemd/user/zorpd@.service \
         /usr/share/doc/zorpapi/examples/queue_consumer.c /usr/lib/python3/dist-packages/zorpapi/__init__.py \
         /usr/lib/python3/dist-packages/zorpapi/__main__.py; do
  grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
grep -v '^/usr/' "$work/contents" | grep -v '^/$' | grep -q . && fail "files outside /usr: $(grep -v '^/usr/' "$work/contents")"

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/zorpd@.service > "$work/unit"
grep -qx 'ExecStart=/usr/bin/zorpd --keep --state %S/zorpd/%i.state' "$work/unit" ||
  fail "the packaged unit does not start /usr/bin/zorpd kept, with its state file"

# The Python package finds the library in /usr/lib, relative to itself.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/python3/dist-packages/zorpapi/_location.py > "$work/location"
grep -qx 'LIBRARY_DIR = "../../.."' "$work/location" || fail "the packaged Python module names $(cat "$work/location")"

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -q ldconfig "$work/control/postinst" && grep -q ldconfig "$work/control/postrm" ||
  fail "the maintainer scripts do not run ldconfig"
