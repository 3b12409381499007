#!/bin/sh
# install_test.sh SOURCE BUILD PYTHON
# Installs the build into a staged prefix (DESTDIR), checks what is there, builds clients against
# it with pkg-config and with find_package(ZorpApi), removes the development links, and runs the
# installed zorpd, the clients and the Python package (with PYTHON) with an environment that names
# no path of the project.
# Finally `make uninstall` must remove every installed file.
set -eu
src=$1 build=$2 python=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zorp-install-XXXXXX")
manifest=$build/install_manifest.txt
saved=
daemon=
consumer=
clean=
# The build's own manifest (of a real `make install`) is kept and put back at the end.
if [ -f "$manifest" ]; then saved=$work/manifest.saved; cp "$manifest" "$saved"; fi
cleanup() {
  if [ -n "$consumer" ]; then kill "$consumer" 2>/dev/null || true; fi
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  # The unit's zorpd keeps its instance: removed whatever the test's end.
  if [ -n "$clean" ] && [ -x "$root/bin/zorpctl" ]; then $clean "$root/bin/zorpctl" instance remove --force > /dev/null 2>&1 || true; fi
  if [ -n "$saved" ]; then cp "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

stage=$work/stage
prefix=/opt/zorpapi
root=$stage$prefix
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" > "$work/install.log" || fail "install failed"

for f in include/zorpapi.h include/zphost.h bin/zorpd bin/zpsubcom share/zorpapi/ZRP.MSG \
         lib/pkgconfig/zorpapi.pc lib/cmake/ZorpApi/ZorpApiConfig.cmake share/man/man3/zorpapi.3 \
         share/man/man8/zorpd.8 share/man/man1/zpsubcom.1; do
  [ -e "$root/$f" ] || fail "$f is not installed"
done
for lib in zphost zorpapi zorpinit zorp; do
  [ -f "$root/lib/lib$lib.so.1.0.0" ] && [ -L "$root/lib/lib$lib.so.1" ] && [ -L "$root/lib/lib$lib.so" ] ||
    fail "lib$lib.so.1.0.0 with its links is not installed"
  soname=$(readelf -d "$root/lib/lib$lib.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib has the soname '$soname'"
done
# Installed programs and libraries find one another relative to themselves only.
for elf in "$root"/bin/zorpd "$root"/bin/zpsubcom "$root"/lib/lib*.so.1.0.0; do
  paths=$(readelf -d "$elf" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
  [ "$paths" = '$ORIGIN/../lib' ] || fail "$elf has the run path '$paths'"
done

# The Python package is where that Python puts modules of the prefix, and names PREFIX/lib
# relative to itself.
python_dir=$("$python" "$src/python/module_dir.py" "$prefix")
for f in __init__.py __main__.py data_queues.py _location.py; do
  [ -f "$stage$python_dir/zorpapi/$f" ] || fail "the Python package's $f is not in $python_dir/zorpapi"
done
[ "$(readlink -f "$stage$python_dir/zorpapi/$(sed -n 's/^LIBRARY_DIR = "\(.*\)"$/\1/p' "$stage$python_dir/zorpapi/_location.py")")" = \
  "$(readlink -f "$root/lib")" ] || fail "the Python package does not name PREFIX/lib relative to itself"

# The user unit names the installed zorpd by its absolute path, with the state file in the user's
# state directory; a prefix outside the user's home puts it in PREFIX/lib/systemd/user.
unit=$root/lib/systemd/user/zorpd@.service
grep -qx "ExecStart=$prefix/bin/zorpd --keep --state %S/zorpd/%i.state" "$unit" ||
  fail "the unit does not start $prefix/bin/zorpd kept, with its state file under %S"
grep -qx 'StateDirectory=zorpd' "$unit" || fail "the unit has no state directory"
grep -qx 'Documentation=man:zorpd(8) man:zorpd-state(5)' "$unit" || fail "the unit does not name zorpd(8) and zorpd-state(5)"
# Clients: with pkg-config, and with find_package.
pc() { PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config "$@" zorpapi; }
[ "$(pc --modversion)" = 1.0.0 ] || fail "pkg-config knows no zorpapi 1.0.0"
for example in queue_consumer macro_roundtrip; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -o "$work/$example" "$src/examples/$example.c" $(pc --cflags --libs) \
     -Wl,-rpath,"$(pc --variable=libdir)" || fail "$example does not build with pkg-config"
done
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root" \
      -DEXAMPLE_SOURCE="$src/examples/queue_producer.c" > "$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >> "$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "queue_producer does not build with find_package(ZorpApi)"; }
producer=$work/consumer/client

# The run time needs no development files: modules are found through NAME.so.
rm "$root"/lib/libzphost.so "$root"/lib/libzorpapi.so "$root"/lib/libzorpinit.so "$root"/lib/libzorp.so
# Programs run with a minimal environment: no project path, an instance of their own (with the
# tag of the test run, whose last test looks for instances left behind).
tag=$(cat "$build/test-run-tag" 2>/dev/null || true)
clean="env -i PATH=/usr/bin:/bin HOME=$work ZORP_INSTANCE=install-$$${tag:+-r$tag}"

status=0
$clean "$root/bin/zpsubcom" 2> "$work/usage.txt" || status=$?
[ $status = 255 ] && grep -q "zpsubcom REGISTER name module procedure" "$work/usage.txt" ||
  fail "installed zpsubcom did not show its message from share/zorpapi (status $status)"

# The installed zorpd runs with the unit's options, its state directory (%S) under $work.
mkdir -m 0700 "$work/state" "$work/state/zorpd"
options=$(sed -n "s|^ExecStart=$prefix/bin/zorpd ||p" "$unit" | sed "s|%S|$work/state|g; s|%i|install|g")
# shellcheck disable=SC2086
$clean "$root/bin/zorpd" $options > "$work/zorpd.out" 2>&1 &
daemon=$!
tries=0
until grep -q '^ready' "$work/zorpd.out"; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] && kill -0 "$daemon" 2>/dev/null || { cat "$work/zorpd.out" >&2; fail "zorpd did not start"; }
  sleep 0.1
done

$clean "$work/queue_consumer" INSTALLED 2 > "$work/consumer.out" 2>&1 &
consumer=$!
tries=0
until $clean "$producer" INSTALLED first 2> /dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || fail "the producer never found the consumer's queue"
  sleep 0.1
done
$clean "$producer" INSTALLED second || fail "the producer failed"
status=0
wait $consumer || status=$?
consumer=
[ $status = 0 ] || { cat "$work/consumer.out" >&2; fail "the consumer failed"; }
grep -q '^first (added' "$work/consumer.out" && grep -q '^second (added' "$work/consumer.out" ||
  { cat "$work/consumer.out" >&2; fail "the consumer did not get both messages"; }

# The Python package loads the installed library (no path of the build) and serves a queue.
pyclean="$clean PYTHONPATH=$stage$python_dir"
loaded=$($pyclean "$python" -c 'import zorpapi; print(zorpapi._library.api._name)') ||
  fail "the installed Python package does not import"
[ "$loaded" = "$root/lib/libzorpapi.so.1" ] || fail "the installed Python package loaded $loaded"
$pyclean "$python" -m zorpapi status > "$work/python-status.out" 2>&1 ||
  { cat "$work/python-status.out" >&2; fail "python3 -m zorpapi status failed"; }
grep -q '^keeper       running' "$work/python-status.out" || fail "python3 -m zorpapi status saw no keeper"
$clean "$root/bin/zorpctl" queue create PYTHON > /dev/null && $pyclean "$python" -m zorpapi queue add PYTHON one two &&
  [ "$($pyclean "$python" -m zorpapi queue pull PYTHON)" = "$(printf 'one\ntwo')" ] ||
  fail "the installed Python package did not move elements through a queue"

mkdir "$work/macros"
$clean "$work/macro_roundtrip" "$work/macros" > "$work/macros.out" 2>&1 ||
  { cat "$work/macros.out" >&2; fail "the macrospace round trip failed"; }
grep -q '^HELLO position 1$' "$work/macros.out" || fail "the macrospace round trip printed something else"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
[ $status = 0 ] || fail "zorpd ended with status $status"
[ -s "$work/state/zorpd/install.state" ] || { cat "$work/zorpd.out" >&2; fail "zorpd wrote no state file"; }
# Kept by the unit's --keep, the instance outlives its zorpd until it is removed.
$clean "$root/bin/zorpctl" status 2>&1 | grep -q '^kept' || fail "zorpctl status does not say that the instance is kept"
$clean "$root/bin/zorpctl" instance remove > "$work/remove.out" 2>&1 ||
  { cat "$work/remove.out" >&2; fail "zorpctl instance remove did not remove the kept instance"; }

make -s -C "$src" uninstall BUILD="$build" DESTDIR="$stage" > /dev/null || fail "make uninstall failed"
left=$(find "$stage" ! -type d)
[ -z "$left" ] || fail "make uninstall left: $left"

# Under the home the unit goes where the user manager looks, and systemd accepts it as installed.
home_prefix=$work/.local
HOME=$work cmake --install "$build" --prefix "$home_prefix" > "$work/home-install.log" || fail "install under HOME failed"
[ -f "$home_prefix/share/systemd/user/zorpd@.service" ] || fail "the unit is not in PREFIX/share/systemd/user"
[ "$(HOME=$work "$python" "$src/python/module_dir.py" "$home_prefix")" = "$(HOME=$work "$python" -c 'import site; print(site.getusersitepackages())')" ] &&
  [ -f "$(HOME=$work "$python" -c 'import site; print(site.getusersitepackages())')/zorpapi/__init__.py" ] ||
  fail "the Python package is not in the user's site directory"
MANPATH=$home_prefix/share/man systemd-analyze verify "$home_prefix/share/systemd/user/zorpd@.service" ||
  fail "systemd-analyze verify refuses the installed unit"
