#!/usr/bin/env bash
# Makes the upstream tarball of the Debian source package from a commit:
#   scripts/orig-tarball.sh [OUTPUT_DIR] [COMMIT]   (defaults: .. and HEAD)
# writes OUTPUT_DIR/flipwatch_UPSTREAM.orig.tar.xz (UPSTREAM from the
# commit's debian/changelog, e.g. 0.1.0) and prints its path. The tarball is
# the commit's files without debian/, under flipwatch-UPSTREAM/; git archive
# dates every member with the commit's time and gives every member the
# modes 644 or 755, and xz packs it with one thread at a fixed level, so the
# same commit always gives the same bytes, on whichever machine and in
# whichever directory it is made. This is the one way the project makes it:
# scripts/package.sh uses it, and debian/README.source tells it for a clone.
set -euo pipefail
cd "$(dirname "$0")/.."

output=${1:-..}
commit=${2:-HEAD}
version=$(git show "$commit:debian/changelog" | dpkg-parsechangelog --file - --show-field Version)
upstreamVersion=${version%-*}
tarball=$output/flipwatch_$upstreamVersion.orig.tar.xz
mkdir -p "$output"
git -c tar.umask=022 archive --format=tar --prefix="flipwatch-$upstreamVersion/" "$commit" ':!debian' |
  xz --threads=1 -6 >"$tarball.partial"
mv "$tarball.partial" "$tarball"
echo "$tarball"
