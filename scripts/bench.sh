#!/usr/bin/env bash
# Benchmarks flipwatch against inotifywait, fswatch, ImageMagick and libvips, and prints the figures
# with their ratios on standard output (progress goes to standard error).
#   scripts/bench.sh            every benchmark
#   scripts/bench.sh watcher    the change-reporting benchmarks only
#   scripts/bench.sh flip       the flipped-copy benchmark only
#   scripts/bench.sh stop       the time from a stop to the exit during a large encode or decode
#   scripts/bench.sh scale      trees of 10,000 to 300,000 directories, as root and as nobody
# Options after the name are passed to bench/driver/run.py (--quick, --keep, --workdir DIR).
# Installs what is missing (Debian packages), builds in Release into build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_packages=(inotify-tools fswatch imagemagick libvips-tools hyperfine python3 git)

install_missing() {
  local missing=() package
  for package in "${bench_packages[@]}"; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
      missing+=("$package")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

scripts/install-deps.sh run >&2
install_missing

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DFLIPWATCH_BENCH=ON >&2
jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake --build build-bench -j"$jobs" --target flipwatch MinimalFlip DeflateLevels >&2

# The benchmark's own inotify watches and a watcher's 10,001 must fit under the per-user limit.
if [[ $(cat /proc/sys/fs/inotify/max_user_watches) -lt 65536 ]]; then
  echo "fs.inotify.max_user_watches is below 65536; raise it (sysctl) to run the start-up benchmark" >&2
fi

exec python3 bench/driver/run.py --flipwatch "$PWD/build-bench/flipwatch" \
  --minimal-flip "$PWD/build-bench/bench/MinimalFlip" "$@"
