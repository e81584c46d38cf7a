#!/usr/bin/env bash
# Builds the Debian source and binary packages through dpkg-buildpackage and
# lints them:
#   scripts/package.sh [OUTPUT_DIR]     (default build-package)
# The build runs in OUTPUT_DIR/flipwatch-UPSTREAM, a clean copy of the tree's
# tracked files as they stand (the commit itself when nothing is changed),
# so that nothing built or left in the working tree gets in; the
# .orig.tar.xz is that copy without debian/ (see debian/README.source). It
# leaves, in OUTPUT_DIR: flipwatch_VERSION_amd64.deb (VERSION with the
# package revision, e.g. 0.1.0-1), flipwatch-dbgsym_VERSION_amd64.deb, the
# source package (.dsc, .orig.tar.xz, .debian.tar.xz), the .buildinfo and the
# .changes, and build.log. Fails when the build fails or when lintian reports
# any error, warning, info, pedantic or experimental tag that is not
# overridden (debian/flipwatch.lintian-overrides and
# debian/source/lintian-overrides say why each override is there).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
output=${1:-build-package}
version=$(dpkg-parsechangelog --show-field Version)
upstreamVersion=${version%-*}
source=$output/flipwatch-$upstreamVersion
rm -rf "$output"
mkdir -p "$source"
# `git stash create` makes a commit of the changed tracked files without
# touching the working tree or the stash, and prints nothing when there are
# none.
snapshot=$(git stash create)
git archive --format=tar "${snapshot:-HEAD}" | tar -x -C "$source"
git archive --format=tar --prefix="flipwatch-$upstreamVersion/" "${snapshot:-HEAD}" ':!debian' |
  xz -6 >"$output/flipwatch_$upstreamVersion.orig.tar.xz"

jobs=$(nproc)
((jobs > 8)) && jobs=8
echo "dpkg-buildpackage in $source"
if ! (cd "$source" && dpkg-buildpackage -us -uc -j"$jobs") >"$output/build.log" 2>&1; then
  tail -n 40 "$output/build.log" >&2
  exit 1
fi
rm -rf "$source"

changes=$output/flipwatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
echo "lintian $changes"
lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
  "$changes" \
  2> >(grep -v 'running with root privileges' >&2)
echo "package: $output/flipwatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
