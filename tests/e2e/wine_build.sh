# Sourced by the Wine scripts, from the source tree: builds one target of the windows preset,
# configuring its folder anew when it was configured before the preset built its tests. A failed
# build shows its whole output and ends the calling script.
#   buildWindowsTarget TARGET "what failed to build"
buildWindowsTarget() {
  if [ -f build/windows/CMakeCache.txt ] &&
    ! grep -q '^BUILD_TESTING:BOOL=ON$' build/windows/CMakeCache.txt; then
    cmake --preset windows >/dev/null
  fi
  mkdir -p build/logs
  local log="build/logs/windows-$1-build.log"
  if ! JOBS="${JOBS:-$(nproc)}" bash scripts/build windows "$1" >"$log" 2>&1; then
    cat "$log"
    echo "FAILED: $2 did not build"
    exit 1
  fi
}
