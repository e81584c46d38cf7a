#!/usr/bin/env bash
# Builds the Debian packages twice from the same tree, in two directories of
# different names, and checks that every .deb of the first build is
# byte for byte the one of the second:
#   scripts/check-reproducible.sh                builds both in build-reproducible/
#   scripts/check-reproducible.sh FIRST_BUILD    takes the packages scripts/package.sh
#                                                left in FIRST_BUILD as the first
#                                                build (the test command's)
# dpkg-buildpackage takes SOURCE_DATE_EPOCH from debian/changelog, and the
# file dates in the packages, the manual page's date and the changelog's all
# follow it; dpkg-buildflags maps the build directory out of the binaries
# and their debug information. On a difference, lists the members of the
# package that differ.
set -euo pipefail
cd "$(dirname "$0")/.."

output=build-reproducible
rm -rf "$output"
first=${1:-$output/first}
[[ $# -ge 1 ]] || scripts/package.sh "$first" >/dev/null
scripts/package.sh "$output/second-build" >/dev/null

# Lists a package's members with their modes, owners, sizes, dates and checksums.
describe() {
  local package=$1 unpacked
  unpacked=$(mktemp -d)
  dpkg-deb --ctrl-tarfile "$package" | tar -tv --full-time | sed 's/^/control: /'
  dpkg-deb --fsys-tarfile "$package" | tar -tv --full-time | sed 's/^/data: /'
  dpkg-deb -R "$package" "$unpacked"
  (cd "$unpacked" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  rm -rf "$unpacked"
}

failures=0
firstPackages=("$first"/*.deb)
[[ -f ${firstPackages[0]} ]] || { echo "FAIL: no package in $first"; exit 1; }
for firstPackage in "${firstPackages[@]}"; do
  name=${firstPackage##*/}
  second=$output/second-build/$name
  if [[ ! -f $second ]]; then
    echo "FAIL: $name was made by the first build only"
    failures=$((failures + 1))
  elif cmp -s "$firstPackage" "$second"; then
    echo "same: $name ($(sha256sum <"$firstPackage" | cut -c1-16))"
  else
    echo "FAIL: $name differs between the builds:"
    diff <(describe "$firstPackage") <(describe "$second") || true
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "reproducible: both builds made the same packages"
[[ $failures -eq 0 ]]
