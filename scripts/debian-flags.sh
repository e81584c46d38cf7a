# shellcheck shell=bash
# Sourced by the scripts that build the way Debian builds its packages.
#
# debianFlagArguments [VAR=value...] prints, one per line, the CMake arguments
# that carry the flags dpkg-buildflags gives with every hardening feature on:
# -D_FORTIFY_SOURCE=2, -fstack-protector-strong, -Wl,-z,relro, -Wl,-z,now and
# the rest, the same as debian/rules asks for. The words given set
# dpkg-buildflags' own variables, for example DEB_CXXFLAGS_MAINT_STRIP=-g to
# leave out debug information.
debianFlagArguments() {
  local -a environment=(DEB_BUILD_MAINT_OPTIONS=hardening=+all "$@")
  local cppflags cflags cxxflags ldflags
  cppflags=$(env "${environment[@]}" dpkg-buildflags --get CPPFLAGS)
  cflags=$(env "${environment[@]}" dpkg-buildflags --get CFLAGS)
  cxxflags=$(env "${environment[@]}" dpkg-buildflags --get CXXFLAGS)
  ldflags=$(env "${environment[@]}" dpkg-buildflags --get LDFLAGS)
  # CMake reads no CPPFLAGS of its own, so they go in front of each language's flags.
  printf '%s\n' "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
}
