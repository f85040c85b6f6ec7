# The build set-up that the run command and the test command share; sourced from the clone's top folder.
# Installs what is missing and routes compiles through ccache with its cache outside the clone
# (CCACHE_DIR may name another folder): paths below the clone are hashed relative to it and the build
# folder is not hashed, so clones in other folders hit. Sets "launcher" to the cmake options that use it.
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
# The cache key is the preprocessed source, never a list of the headers an earlier compile read: a
# header changed while another checkout compiled from the same cache once gave an object of an older
# class layout here.
export CCACHE_NODIRECT=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The configure line of each build folder the two commands make; each states every option it relies
# on, so neither inherits what the other left in a folder's cache.
# The run command's gateway, in a folder of its own: no tests, no benchmarks.
gateway_configure=(cmake -S . -B build/gateway -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DRTS_WERROR=ON -DRTS_SANITIZE=OFF -DRTS_TSAN=OFF -DRTS_FUZZ=OFF -DRTS_TESTS=OFF -DRTS_BENCH=OFF)
# The test command's release stage: the gateway, its modules, the benchmarks and the system tests,
# and of the unit tests only those the sanitizer build skips.
release_configure=(cmake -S . -B build/release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DRTS_WERROR=ON -DRTS_SANITIZE=OFF -DRTS_TSAN=OFF -DRTS_FUZZ=OFF -DRTS_TESTS=ON -DRTS_UNIT_TESTS=ON
  -DRTS_SYSTEM_TESTS=ON -DRTS_BENCH=ON -DRTS_UNIT_TEST_FILTER='^SysMem$')
