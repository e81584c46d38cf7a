#!/usr/bin/env bash
# Fuzzes the image pipeline for a bounded time, then checks that the tool
# itself survives a sample of the inputs the fuzzer found to crash, hang or
# exhaust the decoder.
#
#   fuzz/run-fuzz.sh [SECONDS [BUILD_DIR [TOOL]]]  (defaults: 30, build-fuzz,
#                                                 a flipwatch built in BUILD_DIR)
#   fuzz/run-fuzz.sh --build-only [BUILD_DIR [TOOL]]  builds what a run needs, and stops
#
# The fuzz build leaves stb's known undefined behaviours unchecked inside its
# headers (fuzz/stb-undefined-behaviour.ignorelist says why), so that they do
# not end the inputs that meet them; a probe built with the same flags first
# shows that this holds, that the program's own code is still checked and
# that a memory error inside stb is still reported. Memory errors in the
# decoder remain expected: libFuzzer runs in fork mode and carries on past
# them, keeping each input as an artifact. The run fails only for a fault of
# ours:
#   - the fuzzer or the probe cannot be built, the probe's checks fail, or
#     the fuzzer does not run to its time limit;
#   - an artifact's report points into our own code (src/ or the fuzz entry);
#     each crash artifact, up to $maxClassified of them chosen at random, is
#     replayed through the fuzzer for its report;
#   - the built flipwatch does not survive an artifact: it must exit 0 with
#     nothing on standard error, either after flipping the artifact into a
#     complete PNG or after passing over it and flipping the next image. The
#     tool runs on the smallest artifact of each distinct fault location and
#     on up to $extraReplays others chosen at random, several at once.
# The corpus grows in BUILD_DIR/fuzz-run/corpus from run to run; the
# artifacts of the last run are in BUILD_DIR/fuzz-run/artifacts.
set -euo pipefail

buildOnly=false
if [[ ${1:-} = --build-only ]]; then
  buildOnly=true
  set -- 0 "${@:2}"
fi
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
buildDir=${2:-build-fuzz}
[[ $buildDir = /* ]] || buildDir=$PWD/$buildDir
tool=${3:-}
[[ -z $tool || $tool = /* ]] || tool=$PWD/$tool
# Artifacts checked through the tool beside the smallest of each fault location.
extraReplays=8
# Artifacts replayed through the fuzzer to find where they fault: a fault that
# ends many inputs would otherwise make the run as long as it has artifacts.
maxClassified=200
# The cores this process may use (nproc follows the CPU affinity, as under taskset).
cores=$(nproc)

targets=(image_pipeline_fuzzer sanitizer_scope_probe)
[[ -n $tool ]] || targets+=(flipwatch)
CC=clang CXX=clang++ cmake -S "$root" -B "$buildDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DFLIPWATCH_FUZZ=ON >/dev/null
cmake --build "$buildDir" -j"$cores" --target "${targets[@]}" >/dev/null
if $buildOnly; then
  exit 0
fi

fuzzer=$buildDir/fuzz/image_pipeline_fuzzer
probe=$buildDir/fuzz/sanitizer_scope_probe
[[ -n $tool ]] || tool=$buildDir/flipwatch
work=$buildDir/fuzz-run
corpus=$work/corpus
artifacts=$work/artifacts
reports=$work/reports
# Every sanitizer report of the fuzzing itself, one file per process: some
# faults depend on what earlier inputs left in memory and do not show again
# when their artifact is replayed alone (stb's JPEG Huffman decoding reads
# outside its buffers on some inputs only after others), and would otherwise
# count only as a crash with no report.
sanitizerLogs=$work/sanitizer-logs
rm -rf "$artifacts" "$reports" "$sanitizerLogs"
mkdir -p "$corpus" "$artifacts" "$reports" "$sanitizerLogs"

jobs=$((cores / 2))
((jobs >= 1)) || jobs=1
((jobs <= 8)) || jobs=8

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs "$1 ITEM" for each further argument, up to one per usable core at a time.
inParallel() {
  local command=$1 running=0
  shift
  for item; do
    "$command" "$item" &
    running=$((running + 1))
    if ((running >= cores)); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
}

# A probe built with the fuzzer's sanitizer flags: a known undefined behaviour
# inside stb goes unreported, one in our code is reported, and so is a heap
# overflow inside stb.
echo "sanitizer scope"
if ! "$probe" stb-fault "$root/tests/data/hostile-images/fuzz-jpeg-huffman-index-257.jpg" >"$work/probe.log" 2>&1; then
  cat "$work/probe.log"
  fail "a known undefined behaviour inside stb is still reported"
fi
if "$probe" own-fault 2147483647 >"$work/probe.log" 2>&1 ||
  ! grep -q "SanitizerScopeProbe.cpp:.*runtime error: signed integer overflow" "$work/probe.log"; then
  cat "$work/probe.log"
  fail "an undefined behaviour in our own code went unreported"
fi
if "$probe" stb-overflow "$root/fuzz/corpus/rgb.png" >"$work/probe.log" 2>&1 ||
  ! grep -q "ERROR: AddressSanitizer: heap-buffer-overflow" "$work/probe.log"; then
  cat "$work/probe.log"
  fail "a heap overflow inside stb went unreported"
fi

echo "fuzzing the image pipeline for $seconds s with $jobs jobs"
# In fork mode the exit status is that of whichever job ended last, a crash
# or not; whether the run went its full time shows in the log instead.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$sanitizerLogs/report \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$sanitizerLogs/report \
  "$fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
  "$corpus" "$root/fuzz/corpus" >"$work/fuzz.log" 2>&1 || true
lastStats=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -1 || true)
if [[ -z $lastStats ]] || ! grep -q '^INFO: fuzzed for [0-9]* seconds' "$work/fuzz.log"; then
  tail -20 "$work/fuzz.log"
  fail "the fuzzer did not run to its time limit"
fi
# "#RUNS: cov: EDGES ft: FEATURES corp: INPUTS exec/s LAST_JOB ... time: SECONDSs"
# The exec/s there is that of the job that ended last; the rate over the whole
# run is RUNS / SECONDS.
read -r runs edges features inputs lastJobRate elapsed < <(sed -E \
  's/^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+) exec\/s ([0-9]+) .* time: ([0-9]+)s.*/\1 \2 \3 \4 \5 \6/' \
  <<<"${lastStats:-#0: cov: 0 ft: 0 corp: 0 exec/s 0 time: 0s}") || true
echo "fuzzer: $runs executions in ${elapsed}s, $((runs / (elapsed > 0 ? elapsed : 1))) exec/s" \
  "($lastJobRate in the last job); coverage $edges edges, $features features; corpus $inputs inputs"

# Where a sanitizer report says the fault is: the location of an
# undefined-behaviour report or the first frame of a memory error.
faultLocation() {
  grep -m1 -E 'runtime error:|^ +#0 ' "$1" | grep -v __sanitizer_print_stack_trace || true
}

# Replays a crash artifact through the fuzzer and writes where it faults to
# REPORTS/NAME.location. A timeout or running out of memory is known by the name
# libFuzzer gives the artifact, and replaying it would take as long again.
classify() {
  local artifact=$1 name location
  name=$(basename "$artifact")
  location=${name%%-*}
  if [[ $location = crash ]]; then
    "$fuzzer" -timeout=10 -rss_limit_mb=2048 "$artifact" >"$reports/$name.report" 2>&1 || true
    location=$(faultLocation "$reports/$name.report")
    location=${location:-crash, no sanitizer report}
  fi
  normalised <<<"$location" >"$reports/$name.location"
}

# A fault location without addresses and build ids, so that equal faults
# compare equal; nor with the values an undefined-behaviour report quotes,
# which differ from input to input.
normalised() {
  sed -E 's/0x[0-9a-f]+//g; s/\(BuildId: [0-9a-f]+\)//; s/^ +//; :value
    s/(runtime error: [^0-9]*)[0-9]+/\1N/; t value'
}

isOurs() {
  grep -qE "($root/src/|ImagePipelineFuzzer\.cpp)" <<<"$1"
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

# Writes the tool's verdict on an artifact to REPORTS/NAME.verdict, empty when
# it survived.
replay() {
  local artifact=$1 verdict=""
  verdict=$(toolSurvives "$artifact") || [[ -n $verdict ]] || verdict="failed"
  printf '%s' "$verdict" >"$reports/$(basename "$artifact").verdict"
}

found=()
for artifact in "$artifacts"/*; do
  [[ -f $artifact ]] && found+=("$artifact")
done
classified=("${found[@]}")
if ((${#found[@]} > maxClassified)); then
  mapfile -t classified < <(printf '%s\n' "${found[@]}" | shuf -n "$maxClassified")
fi
inParallel classify "${classified[@]}"

# One line per distinct fault location, with how many artifacts showed it;
# the smallest artifact of each is replayed through the tool, and so are up to
# $extraReplays others.
declare -A faultCounts=() smallest=() smallestSize=()
for artifact in "${classified[@]}"; do
  name=$(basename "$artifact")
  location=$(<"$reports/$name.location")
  faultCounts[$location]=$((${faultCounts[$location]:-0} + 1))
  size=$(stat -c %s "$artifact")
  if [[ -z ${smallest[$location]:-} ]] || ((size < ${smallestSize[$location]})); then
    smallest[$location]=$artifact
    smallestSize[$location]=$size
  fi
done
for location in "${!faultCounts[@]}"; do
  printf '%5d x %s\n' "${faultCounts[$location]}" "$location"
done | sort -rn
for location in "${!faultCounts[@]}"; do
  if isOurs "$location"; then
    fail "fault in our code, $(basename "${smallest[$location]}") and $((${faultCounts[$location]} - 1)) others: $location"
  fi
done
# The reports written while fuzzing, whether or not their artifact faults
# again when replayed alone (the stack traces libFuzzer prints for a timeout
# or for running out of memory name no location).
declare -A reportCounts=()
for report in "$sanitizerLogs"/*; do
  [[ -f $report ]] || continue
  location=$(faultLocation "$report" | normalised)
  [[ -n $location ]] || continue
  reportCounts[$location]=$((${reportCounts[$location]:-0} + 1))
done
for location in "${!reportCounts[@]}"; do
  printf '%5d x %s (while fuzzing)\n' "${reportCounts[$location]}" "$location"
done | sort -rn
for location in "${!reportCounts[@]}"; do
  if isOurs "$location"; then
    fail "fault in our code while fuzzing: $location"
  fi
done
sample=("${smallest[@]}")
mapfile -t others < <(printf '%s\n' "${classified[@]}" | grep -vxF -f <(printf '%s\n' "${sample[@]}" "") |
  shuf -n "$extraReplays" || true)
sample+=("${others[@]}")
inParallel replay "${sample[@]}"
for artifact in "${sample[@]}"; do
  name=$(basename "$artifact")
  verdict=$(<"$reports/$name.verdict")
  [[ -z $verdict ]] || fail "$name: the tool did not survive it: $verdict"
done

echo "artifacts: ${#found[@]} found, ${#classified[@]} replayed for their fault location," \
  "${#faultCounts[@]} distinct fault locations," \
  "${#sample[@]} replayed through the tool; $failures failures"
[[ $failures -eq 0 ]]
