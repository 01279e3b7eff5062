# Shared by the scripts: configure and build the main tree.
# Development build (environment overrides on); warnings are errors in CI.
vq_build_main() {
  local werror=OFF
  if [ "${CI:-}" = "true" ]; then werror=ON; fi
  cmake -S "$VQ_ROOT" -B "$VQ_ROOT/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_DEVELOPMENT=ON -DVQ_WERROR=$werror >/dev/null
  cmake --build "$VQ_ROOT/build" -j"${VQ_JOBS:-$(nproc)}"
}

# Some lower components alone, with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan).
VQ_SANITIZED_COMPONENTS="vq-core;vq-proto;vq-rtc;vq-transport"
# -O1 and line tables only: under the sanitizers this builds in about half the time of -O2 -g,
# and reports still name files and lines.
vq_build_sanitized() {
  cmake -S "$VQ_ROOT" -B "$VQ_ROOT/build-asan" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_DEVELOPMENT=ON -DVQ_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVQ_ONLY_COMPONENTS="$VQ_SANITIZED_COMPONENTS" >/dev/null
  cmake --build "$VQ_ROOT/build-asan" -j"${VQ_JOBS:-$(nproc)}"
}

# Sanitizer settings of every sanitized program: the first report fails it, leaks included.
vq_sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
}
