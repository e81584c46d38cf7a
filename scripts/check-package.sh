#!/usr/bin/env bash
# Checks a built package the way a user meets it:
#   scripts/check-package.sh PACKAGE.deb
# - the manual page it ships passes mandoc's and groff's checks without a word;
# - unpacked with dpkg -x into a scratch root, the binary (stripped), the
#   manual page, the copyright file and the changelog are in place, and the
#   package names its shared-library dependencies;
# - the packaged binary, run once on a scratch directory, reports a file
#   created there and stops with status 0 on SIGINT.
set -euo pipefail

package=$1
scratch=$(mktemp -d)
pid=
cleanUp() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanUp EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

root=$scratch/root
dpkg -x "$package" "$root"

for file in usr/bin/flipwatch usr/share/man/man1/flipwatch.1.gz usr/share/doc/flipwatch/copyright \
  usr/share/doc/flipwatch/changelog.Debian.gz; do
  [[ -f $root/$file ]] || fail "$file is not in the package"
done
[[ -x $root/usr/bin/flipwatch ]] || fail "usr/bin/flipwatch is not executable"
file -b "$root/usr/bin/flipwatch" | grep -q ', stripped' || fail "usr/bin/flipwatch is not stripped"
depends=$(dpkg-deb --field "$package" Depends)
grep -q 'libc6' <<<"$depends" || fail "no shared-library dependencies: '$depends'"

manualPage=$scratch/flipwatch.1
zcat "$root/usr/share/man/man1/flipwatch.1.gz" >"$manualPage"
upstreamVersion=$(dpkg-deb --field "$package" Version)
upstreamVersion=${upstreamVersion%-*}
grep -q "^\.TH FLIPWATCH 1 \"[0-9-]*\" \"flipwatch $upstreamVersion\"" "$manualPage" ||
  fail "the manual page does not name version $upstreamVersion: $(grep '^\.TH' "$manualPage")"
lint=$(mandoc -T lint "$manualPage" 2>&1 || true)
[[ -z $lint ]] || fail "mandoc -T lint: $lint"
lint=$(groff -man -ww -z "$manualPage" 2>&1 || true)
[[ -z $lint ]] || fail "groff -man -ww -z: $lint"

# Waits up to ten seconds for a line in the binary's output.
waitForLine() {
  local line=$1 tries=0
  until grep -qxF "$line" "$scratch/out"; do
    sleep 0.05
    tries=$((tries + 1))
    ((tries < 200)) || return 1
  done
}

watched=$scratch/watched
mkdir "$watched"
"$root/usr/bin/flipwatch" "$watched" >"$scratch/out" 2>"$scratch/err" &
pid=$!
if ! waitForLine "Watching directory: $watched"; then
  fail "the packaged binary did not start watching: $(head -c 300 "$scratch/out")"
else
  echo "hello" >"$watched/hello.txt"
  waitForLine "Watch ID 1 DIR ($watched/) FILE (hello.txt) has event Add" ||
    fail "the packaged binary did not report the new file: $(head -c 600 "$scratch/out")"
fi
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "the packaged binary exited with status $status after SIGINT"
[[ -s $scratch/err ]] && fail "the packaged binary wrote to standard error: $(head -c 300 "$scratch/err")"

if [[ $failures -eq 0 ]]; then
  echo "package checks passed: $package"
else
  echo "$failures package checks failed"
fi
[[ $failures -eq 0 ]]
