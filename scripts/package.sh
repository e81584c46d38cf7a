#!/usr/bin/env bash
# Builds the Debian source and binary packages through dpkg-buildpackage and
# lints them:
#   scripts/package.sh [--fallback] [--keep-tree] [OUTPUT_DIR]   (default build-package)
# --fallback   builds with the profile pkg.flipwatch.libdeflate: the fallback
#              compressor, as on the architectures without ISA-L
# --keep-tree  leaves the source tree and its build directory in OUTPUT_DIR
# The build runs in OUTPUT_DIR/flipwatch-UPSTREAM, a copy of the tree's
# tracked files as they stand (the commit itself when nothing is changed),
# so that nothing built or left in the working tree gets in; the files get
# the modes a clone made with umask 022 has, since the .debian.tar.xz keeps
# them. The .orig.tar.xz is made by scripts/orig-tarball.sh from the same
# files, as debian/README.source tells. DEB_BUILD_OPTIONS is passed on
# (nocheck skips the program's unit tests in the build). It leaves, in
# OUTPUT_DIR: flipwatch_VERSION_amd64.deb (VERSION with the package revision,
# e.g. 0.1.0-1), flipwatch-dbgsym_VERSION_amd64.deb, the source package
# (.dsc, .orig.tar.xz, .debian.tar.xz), the .buildinfo and the .changes, and
# build.log. Fails when the build fails or when lintian reports any error,
# warning, info, pedantic or experimental tag that is not overridden
# (debian/flipwatch.lintian-overrides and debian/source/lintian-overrides
# say why each override is there).
set -euo pipefail
cd "$(dirname "$0")/.."

profiles=()
keepTree=false
while [[ ${1:-} == --* ]]; do
  case $1 in
    --fallback) profiles=(-Ppkg.flipwatch.libdeflate) ;;
    --keep-tree) keepTree=true ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
scripts/install-deps.sh package
output=${1:-build-package}
version=$(dpkg-parsechangelog --show-field Version)
upstreamVersion=${version%-*}
source=$output/flipwatch-$upstreamVersion
rm -rf "$output"
mkdir -p "$source"
# `git stash create` makes a commit of the changed tracked files without
# touching the working tree or the stash, and prints nothing when there are
# none. Dated as HEAD is, so that the same changes give the same tarball.
snapshot=$(GIT_COMMITTER_DATE=$(git log -1 --format=%cI) GIT_AUTHOR_DATE=$(git log -1 --format=%aI) git stash create)
commit=${snapshot:-HEAD}
(umask 022 && git archive --format=tar "$commit" | tar -x --no-same-permissions -C "$source")
scripts/orig-tarball.sh "$output" "$commit" >/dev/null

jobs=$(nproc)
((jobs > 8)) && jobs=8
echo "dpkg-buildpackage ${profiles[*]} in $source"
if ! (cd "$source" && dpkg-buildpackage -us -uc -j"$jobs" "${profiles[@]}") >"$output/build.log" 2>&1; then
  tail -n 40 "$output/build.log" >&2
  exit 1
fi
$keepTree || rm -rf "$source"

changes=$output/flipwatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
echo "lintian $changes"
lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
  "$changes" \
  2> >(grep -v 'running with root privileges' >&2)
echo "package: $output/flipwatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
