#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh in two fresh clones of
# the tree, at paths of different names and lengths, and checks that every
# .orig.tar.*, .debian.tar.*, .dsc and .deb of the first build is byte for
# byte the one of the second:
#   scripts/check-reproducible.sh                builds in two clones in
#                                                build-reproducible/
#   scripts/check-reproducible.sh FIRST_BUILD    takes the packages scripts/package.sh
#                                                left in FIRST_BUILD, from this
#                                                tree, as the first build (the
#                                                test command's), and builds once
#                                                in a clone
# The clones hold the tree's tracked files as they stand, uncommitted changes
# included (the commit `git stash create` makes of them, which shares this
# tree's objects). The second build runs with DEB_BUILD_OPTIONS=nocheck, and
# so builds and runs no tests: the packages must not depend on them either.
# dpkg-buildpackage takes SOURCE_DATE_EPOCH from debian/changelog, and the
# file dates in the packages, the manual page's date and the changelog's all
# follow it; dpkg-buildflags maps the build directory out of the binaries
# and their debug information. On a difference, lists the members that
# differ.
set -euo pipefail
cd "$(dirname "$0")/.."

output=$PWD/build-reproducible
rm -rf "$output"
mkdir -p "$output"
snapshot=$(GIT_COMMITTER_DATE=$(git log -1 --format=%cI) GIT_AUTHOR_DATE=$(git log -1 --format=%aI) git stash create)
commit=${snapshot:-$(git rev-parse HEAD)}

# Builds the packages in a clone at CLONE into OUTPUT_DIR, with the
# environment words given.
buildInClone() {
  local clone=$1 packages=$2
  shift 2
  (umask 022 && git clone --quiet --shared --no-checkout "$PWD" "$clone" &&
    git -C "$clone" checkout --quiet --detach "$commit")
  env "$@" "$clone/scripts/package.sh" "$packages" >/dev/null
}

first=${1:-$output/first}
[[ $# -ge 1 ]] || buildInClone "$output/a" "$first"
second=$output/second-build
buildInClone "$output/clone-with-a-longer-name/flipwatch" "$second" DEB_BUILD_OPTIONS=nocheck
grep -q '^dh: command-omitted: .*override_dh_auto_test.*nocheck' "$second/build.log" || { echo "FAIL: the nocheck build did not skip the tests"; exit 1; }

# Lists a package's members with their modes, owners, sizes, dates and checksums.
describePackage() {
  local package=$1 unpacked
  unpacked=$(mktemp -d)
  dpkg-deb --ctrl-tarfile "$package" | tar -tv --full-time | sed 's/^/control: /'
  dpkg-deb --fsys-tarfile "$package" | tar -tv --full-time | sed 's/^/data: /'
  dpkg-deb -R "$package" "$unpacked"
  (cd "$unpacked" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  rm -rf "$unpacked"
}
# Lists a source tarball's members the same way.
describeTarball() {
  local tarball=$1 unpacked
  unpacked=$(mktemp -d)
  tar -tv --full-time -f "$tarball"
  tar -x -C "$unpacked" -f "$tarball"
  (cd "$unpacked" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  rm -rf "$unpacked"
}
describe() {
  case $1 in
    *.deb) describePackage "$1" ;;
    *.tar.*) describeTarball "$1" ;;
    *) cat "$1" ;;
  esac
}

failures=0
compared=0
for firstFile in "$first"/*.orig.tar.* "$first"/*.debian.tar.* "$first"/*.dsc "$first"/*.deb; do
  [[ -f $firstFile ]] || { echo "FAIL: no ${firstFile##*/} in $first"; failures=$((failures + 1)); continue; }
  name=${firstFile##*/}
  secondFile=$second/$name
  compared=$((compared + 1))
  if [[ ! -f $secondFile ]]; then
    echo "FAIL: $name was made by the first build only"
    failures=$((failures + 1))
  elif cmp -s "$firstFile" "$secondFile"; then
    echo "same: $name ($(sha256sum <"$firstFile" | cut -c1-16))"
  else
    echo "FAIL: $name differs between the builds:"
    diff <(describe "$firstFile") <(describe "$secondFile") || true
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "reproducible: both builds made the same $compared files"
[[ $failures -eq 0 ]]
