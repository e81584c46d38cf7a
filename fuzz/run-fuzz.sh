#!/usr/bin/env bash
# Fuzzes the image pipeline for a bounded time, then checks that the tool
# itself survives every input the fuzzer found to crash, hang or exhaust the
# decoder.
#
#   fuzz/run-fuzz.sh [SECONDS [BUILD_DIR]]     (defaults: 30, build-fuzz)
#
# The decoder has known faults (tests/data/hostile-images/README.md), so
# crashes inside it are expected: libFuzzer runs in fork mode and carries on
# past them, keeping each input as an artifact. The run fails only for a
# fault of ours:
#   - the fuzzer cannot be built or does not run;
#   - an artifact's report points into our own code (src/ or the fuzz entry);
#   - the built flipwatch does not survive an artifact: it must exit 0 with
#     nothing on standard error, either after flipping the artifact into a
#     complete PNG or after passing over it and flipping the next image.
# The corpus grows in BUILD_DIR/fuzz-run/corpus from run to run; the
# artifacts of the last run are in BUILD_DIR/fuzz-run/artifacts.
set -euo pipefail

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
buildDir=${2:-build-fuzz}
[[ $buildDir = /* ]] || buildDir=$PWD/$buildDir

CC=clang CXX=clang++ cmake -S "$root" -B "$buildDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DFLIPWATCH_FUZZ=ON >/dev/null
cmake --build "$buildDir" -j"$(nproc)" --target image_pipeline_fuzzer flipwatch >/dev/null

fuzzer=$buildDir/fuzz/image_pipeline_fuzzer
tool=$buildDir/flipwatch
work=$buildDir/fuzz-run
corpus=$work/corpus
artifacts=$work/artifacts
rm -rf "$artifacts"
mkdir -p "$corpus" "$artifacts"

cores=$(nproc)
jobs=$((cores / 2))
((jobs >= 1)) || jobs=1
((jobs <= 4)) || jobs=4

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "fuzzing the image pipeline for $seconds s with $jobs jobs"
# In fork mode the exit status is that of whichever job ended last, a crash
# or not; whether the run went its full time shows in the log instead.
"$fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  "$corpus" "$root/fuzz/corpus" >"$work/fuzz.log" 2>&1 || true
lastStats=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -1 || true)
if [[ -z $lastStats ]] || ! grep -q '^INFO: fuzzed for [0-9]* seconds' "$work/fuzz.log"; then
  tail -20 "$work/fuzz.log"
  fail "the fuzzer did not run to its time limit"
fi
echo "fuzzer: ${lastStats:-no statistics}"

# Where a sanitizer report says the fault is: the location of an
# undefined-behaviour report or the first frame of a memory error; for a
# timeout or running out of memory, libFuzzer's word for it.
faultLocation() {
  grep -m1 -E 'runtime error:|^ +#0 ' "$1" | grep -v __sanitizer_print_stack_trace ||
    grep -m1 -oE 'ERROR: libFuzzer: [a-z-]+' "$1" || true
}

# Runs the tool on a folder holding nothing, drops the artifact in, then a
# valid image, and checks that it comes through.
toolSurvives() {
  local artifact=$1 dir watched out err pid status
  dir=$(mktemp -d)
  watched=$dir/watched
  out=$dir/out
  err=$dir/err
  mkdir "$watched"
  : >"$out"
  "$tool" "$watched" >"$out" 2>"$err" &
  pid=$!
  local waited=0
  until grep -q '^Watching directory: ' "$out"; do
    sleep 0.05
    waited=$((waited + 1))
    if ((waited > 200)); then
      kill -KILL "$pid" 2>/dev/null || true
      echo "the tool never started watching"
      rm -rf "$dir"
      return 1
    fi
  done
  cp "$artifact" "$dir/staged" && mv "$dir/staged" "$watched/suspect.img"
  cp "$root/fuzz/corpus/rgb.png" "$dir/staged" && mv "$dir/staged" "$watched/next.png"
  # Generous: an input within the size bound can take a while to decode.
  waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < 1200)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "the tool was still running a minute later"
    rm -rf "$dir"
    return 1
  fi
  status=0
  wait "$pid" || status=$?
  local verdict=""
  if [[ $status -ne 0 ]]; then
    verdict="exit status $status"
  elif [[ -s $err ]]; then
    verdict="standard error: $(head -c 300 "$err")"
  elif grep -q '^Successfully loaded suspect.img ' "$out"; then
    # Decoded by the tool: the copy must be a complete PNG.
    if [[ ! -f $watched/flipped_suspect.png ]] ||
      [[ $(head -c 8 "$watched/flipped_suspect.png" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]] ||
      [[ $(tail -c 8 "$watched/flipped_suspect.png" | head -c 4) != IEND ]]; then
      verdict="announced, but no complete PNG was written"
    fi
  elif ! grep -q '^Successfully loaded next.png ' "$out" || [[ ! -f $watched/flipped_next.png ]]; then
    verdict="the next image was not flipped"
  elif [[ -e $watched/flipped_suspect.png ]]; then
    verdict="an output was left for an input that was not announced"
  fi
  rm -rf "$dir"
  if [[ -n $verdict ]]; then
    echo "$verdict"
    return 1
  fi
}

# One line per kind of fault, with how many artifacts showed it.
declare -A faultCounts=()
found=0
for artifact in "$artifacts"/*; do
  [[ -f $artifact ]] || continue
  found=$((found + 1))
  name=$(basename "$artifact")
  report=$work/$name.report
  "$fuzzer" -timeout=10 -rss_limit_mb=2048 "$artifact" >"$report" 2>&1 || true
  location=$(faultLocation "$report")
  if grep -qE "($root/src/|ImagePipelineFuzzer\.cpp)" <<<"$location"; then
    fail "$name: fault in our code: $location"
  fi
  if ! verdict=$(toolSurvives "$artifact"); then
    fail "$name: the tool did not survive it: $verdict"
  fi
  # Drop addresses and build ids so that equal faults count together.
  kind=$(sed -E 's/0x[0-9a-f]+//g; s/\(BuildId: [0-9a-f]+\)//; s/^ +//' <<<"${location:-${name%%-*}, no sanitizer report}")
  faultCounts[$kind]=$((${faultCounts[$kind]:-0} + 1))
done
for kind in "${!faultCounts[@]}"; do
  printf '%5d x %s\n' "${faultCounts[$kind]}" "$kind"
done | sort -rn
echo "$found artifacts, the tool survived each; $failures failures"
[[ $failures -eq 0 ]]
