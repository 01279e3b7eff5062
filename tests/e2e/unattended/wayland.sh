# The person's GNOME Wayland desktop for the unattended road, sourced by inside.sh after setup.sh
# (same namespace, same person): everything of the desktop runs as the person, as it would after
# their login: a session bus in their runtime folder, PipeWire, WirePlumber and Mutter headless
# with one virtual monitor, which starts XWayland for X clients (scripts/lib-wayland.sh, the
# steps' one starter; its messages in $ua_work/mutter.log). Then the session's leader with
# the desktop's environment and logind's files saying "wayland".
#
#   ua_wayland_desktop [WxH]      $ua_wayland ("wayland-0"), $ua_bus, $ua_display (XWayland's ":N")
#                                 and $ua_xauth, Mutter's cookie for it
#   ua_wayland_session            the leader and logind's files (the helper's test control as
#                                 ua_session makes it)

ua_wayland_desktop() {
  local size=${1:-1280x800}
  ua_bus="unix:path=$ua_run/bus"
  ua_wayland=wayland-0
  # A command, not a function, in front of what runs in the background: $! is then the process
  # itself (setpriv and env exec it), which ua_cleanup ends.
  ua_person_env=(setpriv --reuid="$ua_uid" --regid="$ua_uid" --clear-groups env -i HOME="$ua_home" LANG=C.UTF-8
    XDG_RUNTIME_DIR="$ua_run" DBUS_SESSION_BUS_ADDRESS="$ua_bus" PATH=/usr/bin:/bin)
  # The shared starter, in a subshell: what it exports is the desktop's, not this shell's (the
  # service runs from here). Its daemons' ids and what a program of the desktop gets come back
  # on standard output.
  local said
  said=$(
    source "$VQ_ROOT/scripts/lib-wayland.sh"
    VQ_WAYLAND_AS="${ua_person_env[*]}" VQ_WAYLAND_DIR="$ua_run" VQ_WAYLAND_NAME="$ua_wayland" VQ_WAYLAND_OWN_BUS=1 \
      VQ_WAYLAND_NO_TRAP=1 VQ_WAYLAND_LOG="$ua_work/mutter.log" vq_wayland_start "$size" >&2 ||
      { echo "pids ${VQ_WAYLAND_PIDS[*]}"; exit 1; }
    echo "pids ${VQ_WAYLAND_PIDS[*]}"
    echo "display $DISPLAY"
    echo "xauth ${XAUTHORITY:-}"
  ) || {
    ua_pids+=($(sed -n 's/^pids //p' <<<"$said"))
    ua_fail "the person's GNOME desktop did not start: $(tail -20 "$ua_work/mutter.log")"
  }
  ua_pids+=($(sed -n 's/^pids //p' <<<"$said"))
  ua_display=$(sed -n 's/^display //p' <<<"$said")
  ua_xauth=$(sed -n 's/^xauth //p' <<<"$said")
  [ -n "$ua_xauth" ] || ua_fail "no cookie for XWayland in $ua_run"
}

ua_wayland_session() {
  ua_control="$ua_run/helper-control"
  ua_control_log="$ua_run/helper-control.log"
  mkfifo -m 0600 "$ua_control"
  chown "$ua_uid:$ua_uid" "$ua_control"
  "${ua_person_env[@]}" WAYLAND_DISPLAY="$ua_wayland" DISPLAY="$ua_display" XAUTHORITY="$ua_xauth" XDG_CURRENT_DESKTOP=GNOME \
    VQ_HELPER_CONTROL="$ua_control" VQ_HELPER_CONTROL_LOG="$ua_control_log" sleep 100000 &
  ua_pids+=($!)
  local leader=$!
  ua_logind "$leader" wayland
  # For the node side beside ua_export's.
  export VQ_UA_RUNTIME="$ua_run" VQ_UA_WAYLAND="$ua_wayland" VQ_UA_BUS="$ua_bus"
}
