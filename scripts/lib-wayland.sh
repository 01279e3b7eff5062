# A GNOME Wayland desktop without a screen, for the steps and the demo roads (source this file);
# the one starter of the Wayland steps (the node tests' and the bench's through
# tests/e2e/wayland/desktop.mjs, the unattended road's through tests/e2e/unattended/wayland.sh).
# Runs on the session bus this shell already has (start it under dbus-run-session):
#
#   vq_wayland_start [WIDTHxHEIGHT ...]   PipeWire, WirePlumber and Mutter (headless, one virtual
#                                         monitor per size, default 1280x800, side by side) with
#                                         Xwayland, in a private XDG_RUNTIME_DIR; then exports what
#                                         a program of that desktop's session has:
#                                         XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY (Xwayland),
#                                         XAUTHORITY, XDG_SESSION_TYPE=wayland,
#                                         XDG_CURRENT_DESKTOP=GNOME
#   vq_wayland_stop                       ends them (also run on the shell's exit) and removes
#                                         the runtime folder
#   vq_wayland_shot PREFIX                what each monitor shows, as the desktop's screen cast
#                                         sees it: PREFIX-<display id>.png (vq-mutter-shot)
#
# The compositor's messages go to $VQ_WAYLAND_LOG (default: a file in the runtime folder).
# VQ_WAYLAND_AS, when set, is a command prefix the daemons run under (for example
# "setpriv --reuid=1001 --regid=1001 --init-groups"); the runtime folder then belongs to that uid
# (VQ_WAYLAND_UID). For a desktop that runs as a person after their login (the unattended road):
#   VQ_WAYLAND_DIR      the runtime folder to use (the caller's: kept by vq_wayland_stop)
#   VQ_WAYLAND_NAME     the Wayland socket's name (default vq-gnome-0)
#   VQ_WAYLAND_OWN_BUS  1: a session bus of its own in the runtime folder, started first under
#                       VQ_WAYLAND_AS (then no dbus-run-session is needed); its address exported
#   VQ_WAYLAND_NO_TRAP  1: no EXIT trap; the caller ends the daemons ($VQ_WAYLAND_PIDS) itself
# VQ_WAYLAND_NO_X11=1: no Xwayland (a desktop of Wayland clients only); DISPLAY and XAUTHORITY
# are then unset.

VQ_WAYLAND_PIDS=()

_vq_wayland_wait() {  # what, seconds, test command...
  local what=$1 seconds=$2
  shift 2
  local tries=$((seconds * 20))
  while ! "$@" >/dev/null 2>&1; do
    local pid
    for pid in "${VQ_WAYLAND_PIDS[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "lib-wayland: a daemon ended before $what" >&2
        tail -n 30 "$VQ_WAYLAND_LOG" >&2
        return 1
      fi
    done
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "lib-wayland: no $what within $seconds s" >&2
      tail -n 30 "$VQ_WAYLAND_LOG" >&2
      return 1
    fi
    sleep 0.05
  done
}

_vq_wayland_on_bus() {  # [prefix of the bus's owner...] -- name...
  local as=()
  while [ "$1" != -- ]; do as+=("$1"); shift; done
  shift
  local name
  for name in "$@"; do
    "${as[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$name" | grep -q true || return 1
  done
}

_vq_wayland_x_display() {
  grep -o 'Using public X11 display :[0-9]*' "$VQ_WAYLAND_LOG" | head -n 1 | grep -o ':[0-9]*'
}

# One part of the desktop, run as the person (vq_wayland_start's `as`) in the session's runtime
# folder (its `runtime`), knowing of no display from the caller.
_vq_wayland_part() {
  (
    unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
    export XDG_RUNTIME_DIR="$runtime"
    exec "${as[@]}" "$@"
  ) >>"$VQ_WAYLAND_LOG" 2>&1 &
  VQ_WAYLAND_PIDS+=($!)
}

vq_wayland_start() {
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ "${VQ_WAYLAND_OWN_BUS:-}" != 1 ]; then
    echo "lib-wayland: run under dbus-run-session" >&2
    return 1
  fi
  local sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1280x800)
  local runtime name=${VQ_WAYLAND_NAME:-vq-gnome-0}
  if [ -n "${VQ_WAYLAND_DIR:-}" ]; then
    runtime=$VQ_WAYLAND_DIR
    VQ_WAYLAND_RUNTIME=
  else
    runtime=$(mktemp -d /tmp/vq-gnome-XXXXXX)
    chmod 0700 "$runtime"
    if [ -n "${VQ_WAYLAND_UID:-}" ]; then chown "$VQ_WAYLAND_UID" "$runtime"; fi
    VQ_WAYLAND_RUNTIME=$runtime
  fi
  : "${VQ_WAYLAND_LOG:=$runtime/desktop.log}"
  local as=()
  if [ -n "${VQ_WAYLAND_AS:-}" ]; then read -r -a as <<<"$VQ_WAYLAND_AS"; fi
  local args=(--headless --wayland --wayland-display "$name")
  [ "${VQ_WAYLAND_NO_X11:-}" != 1 ] || args+=(--no-x11)
  local size
  for size in "${sizes[@]}"; do args+=(--virtual-monitor "$size"); done
  [ "${VQ_WAYLAND_NO_TRAP:-}" = 1 ] || trap vq_wayland_stop EXIT
  if [ "${VQ_WAYLAND_OWN_BUS:-}" = 1 ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    (
      export XDG_RUNTIME_DIR="$runtime"
      exec "${as[@]}" dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
    ) >>"$VQ_WAYLAND_LOG" 2>&1 &
    VQ_WAYLAND_PIDS+=($!)
    _vq_wayland_wait "the session bus" 5 test -S "$runtime/bus" || return 1
  fi
  _vq_wayland_part pipewire
  _vq_wayland_wait "the PipeWire socket" 5 test -S "$runtime/pipewire-0" || return 1
  _vq_wayland_part wireplumber
  _vq_wayland_part mutter "${args[@]}"
  _vq_wayland_wait "Mutter on the bus" 15 _vq_wayland_on_bus "${as[@]}" -- org.gnome.Mutter.ScreenCast \
    org.gnome.Mutter.RemoteDesktop || return 1
  _vq_wayland_wait "the Wayland socket" 5 test -S "$runtime/$name" || return 1
  export XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$name" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
  if [ "${VQ_WAYLAND_NO_X11:-}" = 1 ]; then
    unset DISPLAY XAUTHORITY
    return 0
  fi
  _vq_wayland_wait "Xwayland" 15 _vq_wayland_x_display || return 1
  local auth
  auth=$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
  DISPLAY=$(_vq_wayland_x_display)
  export DISPLAY
  if [ -n "$auth" ]; then export XAUTHORITY="$auth"; else unset XAUTHORITY; fi
  # Xwayland answers once Mutter has started it as its X11 window manager.
  _vq_wayland_wait "an answer from Xwayland on $DISPLAY" 15 xprop -root _NET_SUPPORTING_WM_CHECK || return 1
}

vq_wayland_stop() {
  local pid
  for ((i = ${#VQ_WAYLAND_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${VQ_WAYLAND_PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  VQ_WAYLAND_PIDS=()
  if [ -n "${VQ_WAYLAND_RUNTIME:-}" ]; then rm -rf "$VQ_WAYLAND_RUNTIME"; fi
  VQ_WAYLAND_RUNTIME=
}

vq_wayland_shot() {
  "${VQ_ROOT:?}/build/components/vq-capture/vq-mutter-shot" "$1"
}

# Another Wayland desktop, one without GNOME's remote desktop interfaces: weston headless, with
# Xwayland, on its own socket in a private XDG_RUNTIME_DIR (ended by vq_wayland_stop, like
# GNOME's). Exports what a program of that desktop's session has: XDG_RUNTIME_DIR,
# WAYLAND_DISPLAY, DISPLAY (Xwayland), XDG_SESSION_TYPE=wayland; no XDG_CURRENT_DESKTOP (weston
# sets none).
#   vq_weston_start [WIDTHxHEIGHT]
vq_weston_start() {
  local size=${1:-1280x800}
  local runtime name=vq-weston-0
  runtime=$(mktemp -d /tmp/vq-weston-XXXXXX)
  chmod 0700 "$runtime"
  VQ_WAYLAND_RUNTIME=$runtime
  : "${VQ_WAYLAND_LOG:=$runtime/desktop.log}"
  trap vq_wayland_stop EXIT
  (
    unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
    export XDG_RUNTIME_DIR="$runtime"
    exec weston --backend=headless-backend.so --socket="$name" --idle-time=0 --xwayland \
      --width="${size%x*}" --height="${size#*x}"
  ) >>"$VQ_WAYLAND_LOG" 2>&1 &
  VQ_WAYLAND_PIDS+=($!)
  _vq_wayland_wait "the weston socket" 10 test -S "$runtime/$name" || return 1
  _vq_wayland_wait "weston's X server" 10 grep -q 'xserver listening on display :' "$VQ_WAYLAND_LOG" || return 1
  DISPLAY=$(grep -o 'xserver listening on display :[0-9]*' "$VQ_WAYLAND_LOG" | head -n 1 | grep -o ':[0-9]*')
  export XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$name" XDG_SESSION_TYPE=wayland DISPLAY
  unset XDG_CURRENT_DESKTOP XAUTHORITY
  # Weston starts Xwayland for its first X client.
  _vq_wayland_wait "an answer from Xwayland on $DISPLAY" 15 xprop -root || return 1
}
