# Shared by the scripts: configure and build the main tree.
# Development build (environment overrides on); warnings are errors in CI.
vq_build_main() {
  local werror=OFF
  if [ "${CI:-}" = "true" ]; then werror=ON; fi
  cmake -S "$VQ_ROOT" -B "$VQ_ROOT/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_DEVELOPMENT=ON -DVQ_WERROR=$werror >/dev/null
  cmake --build "$VQ_ROOT/build" -j"${VQ_JOBS:-$(nproc)}"
}
