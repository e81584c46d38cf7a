#!/usr/bin/env bash
# Checks a built package the way a user meets it:
#   scripts/check-package.sh PACKAGE.deb
# - the manual page it ships passes mandoc's and groff's checks without a word;
# - unpacked with dpkg -x into a scratch root, the binary (stripped), the
#   manual page, the copyright file, the changelog, README.Debian (the user's
#   README, not the developer's README.md) and NEWS are in place, the package
#   names its shared-library dependencies and the stb source it carries code
#   of (Built-Using), and the -dbgsym package beside it holds the debug
#   information of that very binary;
# - the build log beside it shows the program's unit tests run and passed,
#   or, for a nocheck build, skipped;
# - debian/control's Standards-Version is not older than the installed
#   debian-policy;
# - the packaged binary answers --version and --help, and, run once on a
#   scratch directory, reports a file created there and stops with status 0
#   on SIGINT;
# - the package's autopkgtests (debian/tests) pass with the unpacked binary
#   first on PATH, in place of an installed one.
set -euo pipefail

package=$1
sourceTree=$(cd "$(dirname "$0")/.." && pwd)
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
  usr/share/doc/flipwatch/changelog.Debian.gz usr/share/doc/flipwatch/README.Debian \
  usr/share/doc/flipwatch/NEWS.gz usr/share/lintian/overrides/flipwatch; do
  [[ -f $root/$file ]] || fail "$file is not in the package"
done
[[ -x $root/usr/bin/flipwatch ]] || fail "usr/bin/flipwatch is not executable"
compgen -G "$root/usr/share/doc/flipwatch/README.md*" >/dev/null && fail "the developer README is in the package"
binaryType=$(file -b "$root/usr/bin/flipwatch")
grep -q ', stripped' <<<"$binaryType" || fail "usr/bin/flipwatch is not stripped"
depends=$(dpkg-deb --field "$package" Depends)
grep -q 'libc6' <<<"$depends" || fail "no shared-library dependencies: '$depends'"
stbSource=$(dpkg-query -f '${source:Package} (= ${source:Version})' -W libstb-dev)
builtUsing=$(dpkg-deb --field "$package" Built-Using)
[[ $builtUsing == "$stbSource" ]] || fail "Built-Using is '$builtUsing', not '$stbSource'"

# The debug information is found by the binary's build id.
debugPackage=${package/flipwatch_/flipwatch-dbgsym_}
buildId=$(sed -nE 's/.*BuildID\[sha1\]=([0-9a-f]+).*/\1/p' <<<"$binaryType")
if [[ ! -f $debugPackage ]]; then
  fail "no debug package beside the package: $debugPackage"
elif [[ -z $buildId ]]; then
  fail "usr/bin/flipwatch has no build id: $binaryType"
else
  debugFile=./usr/lib/debug/.build-id/${buildId:0:2}/${buildId:2}.debug
  debugContents=$(dpkg-deb --contents "$debugPackage")
  grep -q " $debugFile\$" <<<"$debugContents" ||
    fail "$debugPackage does not hold $debugFile"
fi

# dh_auto_test runs ctest on the program's unit tests; nocheck skips them.
buildLog=$(dirname "$package")/build.log
if [[ ! -f $buildLog ]]; then
  fail "no build log beside the package: $buildLog"
elif grep -q '^dh: command-omitted: .*override_dh_auto_test.*nocheck' "$buildLog"; then
  grep -q 'tests passed' "$buildLog" && fail "the nocheck build ran tests"
  echo "build log: unit tests skipped (nocheck)"
else
  summary=$(grep -E '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$buildLog") ||
    fail "the build log shows no passing run of the unit tests"
  grep -qE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: program\.' "$buildLog" ||
    fail "the build log shows none of the program's unit tests"
  echo "build log: ${summary:-no unit tests}"
fi

standardsVersion=$(sed -n 's/^Standards-Version: *//p' "$sourceTree/debian/control")
policyVersion=$(dpkg-query -W -f '${Status} ${Version}' debian-policy 2>/dev/null || true)
policyVersion=$(sed -nE 's/^install ok installed ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' <<<"$policyVersion")
if [[ -n $policyVersion ]] && dpkg --compare-versions "$standardsVersion" lt "$policyVersion"; then
  fail "Standards-Version $standardsVersion is older than the installed debian-policy $policyVersion"
fi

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

version=$("$root/usr/bin/flipwatch" --version 2>&1) || fail "flipwatch --version failed"
[[ $version == "flipwatch $upstreamVersion" ]] || fail "flipwatch --version printed '$version'"
usage=$("$root/usr/bin/flipwatch" --help 2>&1) || fail "flipwatch --help failed"
[[ $usage == "Usage: flipwatch [DIRECTORY] [true]"* ]] || fail "flipwatch --help printed '${usage:0:300}'"
grep -qF "$root/usr/bin/test" <<<"$usage" || fail "flipwatch --help does not name its default folder"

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

# The autopkgtests, run as autopkgtest runs them: from the source tree, each
# with a scratch directory of its own, and failed by a word on standard error
# (none of them declares allow-stderr).
for test in $(sed -nE 's/^Tests: *//p' "$sourceTree/debian/tests/control" | tr ',' ' '); do
  mkdir "$scratch/autopkgtest-$test"
  if ! (cd "$sourceTree" && PATH=$root/usr/bin:$PATH AUTOPKGTEST_TMP=$scratch/autopkgtest-$test \
    "debian/tests/$test") >"$scratch/autopkgtest.out" 2>"$scratch/autopkgtest.err"; then
    fail "autopkgtest $test: $(cat "$scratch/autopkgtest.out" "$scratch/autopkgtest.err")"
  elif [[ -s $scratch/autopkgtest.err ]]; then
    fail "autopkgtest $test wrote to standard error: $(cat "$scratch/autopkgtest.err")"
  else
    echo "autopkgtest $test: passed"
  fi
done

if [[ $failures -eq 0 ]]; then
  echo "package checks passed: $package"
else
  echo "$failures package checks failed"
fi
[[ $failures -eq 0 ]]
