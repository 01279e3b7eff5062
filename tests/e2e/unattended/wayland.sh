# The person's GNOME Wayland desktop for the unattended road, sourced by inside.sh after setup.sh
# (same namespace, same person): everything of the desktop runs as the person, as it would after
# their login: a session bus in their runtime folder, PipeWire, WirePlumber and Mutter headless
# with one virtual monitor, which starts XWayland for X clients. Then the session's leader with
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
  "${ua_person_env[@]}" dbus-daemon --session --nofork --nopidfile --address="$ua_bus" >"$ua_work/dbus.log" 2>&1 &
  ua_pids+=($!)
  ua_until 100 '[ -S "$ua_run/bus" ]' || ua_fail "the session bus did not start: $(cat "$ua_work/dbus.log")"
  "${ua_person_env[@]}" pipewire >"$ua_work/pipewire.log" 2>&1 &
  ua_pids+=($!)
  ua_until 100 '[ -S "$ua_run/pipewire-0" ]' || ua_fail "PipeWire did not start: $(cat "$ua_work/pipewire.log")"
  "${ua_person_env[@]}" wireplumber >"$ua_work/wireplumber.log" 2>&1 &
  ua_pids+=($!)
  "${ua_person_env[@]}" mutter --headless --wayland --wayland-display "$ua_wayland" --virtual-monitor "$size" \
    >"$ua_work/mutter.log" 2>&1 &
  ua_pids+=($!)
  ua_until 200 'grep -q "Using public X11 display" "$ua_work/mutter.log" && [ -S "$ua_run/$ua_wayland" ]' ||
    ua_fail "Mutter did not start: $(tail -20 "$ua_work/mutter.log")"
  ua_until 100 '"${ua_person_env[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.gnome.Mutter.RemoteDesktop 2>/dev/null | grep -q true' ||
    ua_fail "Mutter's remote desktop is not on the bus"
  ua_display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$ua_work/mutter.log" | head -n 1)
  ua_xauth=$(ls "$ua_run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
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
