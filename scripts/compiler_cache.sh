# Sourced by the build scripts: compile through ccache when it is installed, so that a rebuild of
# the same sources (another clone on the same machine included) reuses the objects it made before.
# Paths are hashed relative to the checkout, so clones in other folders share one cache. Settings
# already in the environment win.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}"
fi
