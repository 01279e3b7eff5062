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

# A display of the caller's own: Xvfb picks a free number (-displayfd) and writes it once its
# sockets listen. Exports DISPLAY and sets VQ_XVFB_PID (the caller ends it). Waits for that
# answer as long as the Xvfb runs (up to a minute: a busy computer may be slow to start it),
# and fails at once when it ended. Run inside a private network namespace, its clients there
# reach it through its abstract socket, which no test outside that namespace can take or remove.
#   vq_xvfb_start FOLDER [WIDTHxHEIGHT]   the number goes to FOLDER/display, messages to FOLDER/xvfb.log
vq_xvfb_start() {
  local folder=$1 size=${2:-1280x800} deadline=$((SECONDS + 60))
  Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp 9>"$folder/display" 2>"$folder/xvfb.log" &
  VQ_XVFB_PID=$!
  until grep -q '^[0-9][0-9]*$' "$folder/display" 2>/dev/null; do
    if ! kill -0 "$VQ_XVFB_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "Xvfb did not start:" >&2
      cat "$folder/xvfb.log" >&2
      return 1
    fi
    sleep 0.05
  done
  DISPLAY=":$(head -n 1 "$folder/display")"
  export DISPLAY
}
