#!/usr/bin/env bash
# Installs the Debian packages that are missing for one purpose:
#   run      - what building and running the tool needs
#   package  - that, plus what building and linting its Debian package needs
#   test     - all of that, plus what building and running every test needs
# Installs nothing when everything is present, so it is safe to run each time.
set -euo pipefail

purpose=${1:-run}
packages=(g++ cmake make pkg-config libstb-dev zlib1g-dev libisal-dev libseccomp-dev libacl1-dev)
if [[ $purpose == package || $purpose == test ]]; then
  # The Build-Depends of debian/control on this machine, with libdeflate for
  # the build with the fallback compressor (scripts/package.sh --fallback)
  # and GoogleTest for the unit tests the build runs; git makes the upstream
  # tarball; debian-policy's version is the one Standards-Version is checked
  # against; python3 reads the copy in the autopkgtest.
  packages+=(dpkg-dev debhelper libacl1-dev libdeflate-dev libgtest-dev git lintian debian-policy file python3)
fi
if [[ $purpose == test ]]; then
  packages+=(libdeflate-dev libgtest-dev clang libclang-rt-dev clang-format clang-tidy git bindfs mandoc groff-base)
fi

missing=()
for package in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
