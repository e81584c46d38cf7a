#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. formatting check
#   2. a warnings-as-errors build with the flags Debian builds its packages
#      with (hardening on): unit, watcher and end-to-end tests, and lint beside
#      them (its result is shown last)
#   3. the Debian package, built with dpkg-buildpackage (which runs the
#      program's unit tests): lintian, its files, its manual page, its binary
#      run once, its autopkgtest against the packaged binary
#   4. the same tests in an address + undefined-behaviour sanitizer build
#   5. the watcher's tests under the thread sanitizer
#   6. the package again with the fallback compressor (libdeflate and zlib),
#      as the architectures without ISA-L build it: the program's unit tests
#      in its build, the package's checks, and the flipped-copy table
#      through the binary the package was made from
#   7. the package built in a clone, at another path and with nocheck, which
#      must give the same source package and .debs
#   8. a short fuzz run of the image pipeline
# Ends with one line "N passed, N failed" over all test runs.
#
# The tests mostly wait on the kernel, so the builds that later steps need
# (the package, sanitizer, fallback and fuzz builds) and the lint run beside the first build and
# its tests, at a lower priority, so that the tests keep the cores they ask
# for. Each later step waits for its build first; a build that failed shows
# its log there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/debian-flags.sh
source scripts/debian-flags.sh

scripts/install-deps.sh test
jobs=$(nproc)
# The end-to-end tests mostly wait on the kernel, so run more of them than there are cores.
testJobs=$((jobs < 4 ? 4 : jobs))
log=$(mktemp)
lintLog=$(mktemp)
backgroundLogs=$(mktemp -d)
backgroundChain=
cleanUp() {
  # The background builds have a process group of their own.
  [[ -z $backgroundChain ]] || kill -- -"$backgroundChain" 2>/dev/null || true
  rm -rf "$log" "$lintLog" "$backgroundLogs"
}
trap cleanUp EXIT

step() { printf '\n== %s (at %ds)\n' "$*" "$SECONDS"; }
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DFLIPWATCH_WERROR=ON "$@" >/dev/null
}
runTests() {
  ctest --test-dir "$1" -j"$testJobs" --output-on-failure --timeout 300 "${@:2}" | tee -a "$log"
}
# Builds that run in the background, one after another, at a lower priority:
# later NAME COMMAND... queues one; awaitBuild NAME waits for it and fails
# the test command, with its log, if it failed.
backgroundQueue=()
later() {
  local name=$1
  shift
  backgroundQueue+=("$name")
  printf '%q ' "$@" >"$backgroundLogs/$name.command"
}
startBackgroundBuilds() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  setsid bash -c 'logs=$1
    shift
    for name; do
      if nice -n 10 bash -c "$(<"$logs/$name.command")" >"$logs/$name.log" 2>&1; then
        : >"$logs/$name.passed"
      fi
      : >"$logs/$name.done"
    done' chain "$backgroundLogs" "${backgroundQueue[@]}" &
  backgroundChain=$!
}
awaitBuild() {
  local name=$1
  until [[ -e $backgroundLogs/$name.done ]]; do
    kill -0 "$backgroundChain" 2>/dev/null || break
    sleep 1
  done
  if [[ ! -e $backgroundLogs/$name.passed ]]; then
    cat "$backgroundLogs/$name.log" 2>/dev/null
    echo "the $name build failed"
    exit 1
  fi
}

step "format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

step "build (warnings are errors, hardening flags)"
# Without debug information, as the other test builds, to keep the build quick.
mapfile -t hardenedFlags < <(debianFlagArguments DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g)
configure build-test "${hardenedFlags[@]}"
configure build-asan -DFLIPWATCH_SANITIZE=address,undefined
configure build-tsan -DFLIPWATCH_SANITIZE=thread
# In the order the steps need them.
later package scripts/package.sh build-package
later asan cmake --build build-asan -j"$jobs"
later tsan cmake --build build-tsan -j"$jobs" --target watcher_tests
# The fallback package's build directory, kept for the end-to-end tests:
# debhelper builds in obj-GNU_TYPE inside the source tree.
fallbackVersion=$(dpkg-parsechangelog --show-field Version)
fallbackTree=build-package-fallback/flipwatch-${fallbackVersion%-*}/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
later fallback scripts/package.sh --fallback --keep-tree build-package-fallback
later fallbackTable cmake --build "$fallbackTree" -j"$jobs" --target e2e_tests
later fuzz fuzz/run-fuzz.sh --build-only build-fuzz build-test/flipwatch
later reproducible scripts/check-reproducible.sh build-package
startBackgroundBuilds
cmake --build build-test -j"$jobs"
# Every test name reads well and is the same on every run, so that one test can
# be run again by name: no parameter bytes, no bare case numbers.
if ctest --test-dir build-test -N | grep -E '^ *Test +#[0-9]+: .*(<|GetParam|/[0-9]+$)'; then
  echo "the test names above show a parameter's bytes or number; give the cases names"
  exit 1
fi
# The tests mostly wait on the kernel, so the lint runs beside them.
lint() {
  # The unit that compiles the decoder and encoder in is their code, not ours.
  git ls-files -z 'src/*.cpp' 'watcher/*.cpp' 'tests/support/*.cpp' ':!src/image/StbImplementation.cpp' |
    xargs -0 -n 4 -P "$jobs" nice -n 10 clang-tidy -p build-test --quiet 2>/dev/null
}
lint >"$lintLog" 2>&1 &
lintJob=$!
runTests build-test

# The package builds run the program's unit tests in dh_auto_test; their
# counts go into the total.
packageTests() { grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of' "$1/build.log" | tee -a "$log" || true; }

step "package (built beside the tests)"
awaitBuild package
cat "$backgroundLogs/package.log"
packageTests build-package
scripts/check-package.sh build-package/flipwatch_*_amd64.deb
dpkg-deb --field build-package/flipwatch_*_amd64.deb Depends | grep -q 'libisal' ||
  { echo "the package is not built with ISA-L"; exit 1; }

step "address and undefined-behaviour sanitizers"
awaitBuild asan
runTests build-asan

step "thread sanitizer (watcher)"
awaitBuild tsan
runTests build-tsan -R '^watcher\.'

step "fallback compressor (libdeflate and zlib), as a package: unit tests, package checks, flipped copies"
awaitBuild fallback
cat "$backgroundLogs/fallback.log"
packageTests build-package-fallback
scripts/check-package.sh build-package-fallback/flipwatch_*_amd64.deb
dpkg-deb --field build-package-fallback/flipwatch_*_amd64.deb Depends | grep -q 'libdeflate' ||
  { echo "the fallback package does not use libdeflate"; exit 1; }
awaitBuild fallbackTable
runTests "$fallbackTree" -R '^e2e\.Formats/FlippedImages\.'

step "fuzz (short run)"
# The tool that must survive the artifacts is the one the tests ran, built once.
awaitBuild fuzz
fuzz/run-fuzz.sh 30 build-fuzz build-test/flipwatch

step "reproducible package (built beside the other steps)"
awaitBuild reproducible
cat "$backgroundLogs/reproducible.log"

# Last, so that no step waits for it: nothing else needs its result.
step "lint (started with the tests)"
lintStatus=0
wait "$lintJob" || lintStatus=$?
cat "$lintLog"
[[ $lintStatus -eq 0 ]]

passed=$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/p' "$log" |
  awk '{ p += $1 - $2 } END { print p + 0 }')
failed=$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log" |
  awk '{ f += $1 } END { print f + 0 }')
echo
echo "all steps took ${SECONDS}s"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
