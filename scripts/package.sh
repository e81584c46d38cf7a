#!/usr/bin/env bash
# Builds the Debian package build-package/flipwatch_VERSION_amd64.deb (VERSION
# is the project's version and the package revision, e.g. 0.1.0-1) and lints it:
#   scripts/package.sh             configures a clean build-package/ with the
#                                  flags Debian builds its packages with, builds
#                                  the program and packages it
#   scripts/package.sh BUILD_DIR   packages BUILD_DIR as it is built; the test
#                                  command passes its warnings-as-errors build,
#                                  configured with the same flags
# The package holds the stripped binary, the manual page, the copyright file
# and changelog.Debian.gz; shlibdeps works out its dependencies. Fails when
# lintian reports an error or a warning.
#
# The one tag lintian still shows is an info, and it stays:
#   hardening-no-fortify-functions: the program is built with
#   -D_FORTIFY_SOURCE=2 and links __openat_2, the checked openat, but each of
#   its read, readlink and recv calls writes either into a buffer the compiler
#   knows to be large enough or into one whose size it cannot know, so none is
#   replaced by a __*_chk function, which is all lintian looks for.
# Overridden in packaging/lintian-overrides, with the reason there:
#   initial-upload-closes-no-bugs (the package is not uploaded to Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/debian-flags.sh
source scripts/debian-flags.sh

scripts/install-deps.sh package
if [[ $# -ge 1 ]]; then
  buildDir=$1
else
  buildDir=build-package
  rm -rf "$buildDir"
  mapfile -t flagArguments < <(debianFlagArguments)
  cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${flagArguments[@]}" >/dev/null
  jobs=$(nproc)
  ((jobs > 8)) && jobs=8
  cmake --build "$buildDir" -j"$jobs"
fi

rm -f "$buildDir"/flipwatch_*.deb
if ! (cd "$buildDir" && cpack -G DEB) >"$buildDir/cpack.log" 2>&1; then
  cat "$buildDir/cpack.log" >&2
  exit 1
fi
packages=("$buildDir"/flipwatch_*_amd64.deb)
package=${packages[0]}
[[ -f $package ]] || { echo "no package was made in $buildDir" >&2; exit 1; }
echo "lintian $package"
lintian --fail-on error,warning --display-info "$package" 2> >(grep -v 'running with root privileges' >&2)
echo "package: $package"
