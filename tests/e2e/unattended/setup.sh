# The person's computer for the unattended road, sourced by inside.sh (bash, as root, in a mount
# namespace of its own and the network namespace of tests/e2e/rtc/netns.sh): one person known only here (a
# uid added to private copies of passwd and group), their X display (Xvfb whose cookie they own)
# and session leader, a stand-in logind (hand-written seat and session files on a tmpfs at
# /run/systemd, read by the real sd-login), the fake organization server serving the built
# console, and the real `vq-service --console` enrolled with it, which starts the real
# `vq-helper` as the person.
#
#   ua_namespace                  the mounts of this run; $ua_work is its folder
#   ua_person                     $ua_user/$ua_uid with $ua_home and $ua_run
#   ua_display [WxH]              Xvfb: $ua_display (":N") and $ua_xauth, the person's cookie
#   ua_session                    the leader (with the helper's test control: the FIFO
#                                 $ua_control and the log $ua_control_log) and logind's files
#   ua_logind <leader> <type> [KEY=value...]
#                                 logind's files: the person's session c1, active on seat0, and
#                                 the leader in the session's scope (scripts/lib-logind.sh)
#   ua_server <console dist>      the fake server: $ua_base, $ua_signal, ua_ctl <command> [json]
#   ua_account                    a member able to connect: $ua_email/$ua_password, $ua_org
#   ua_service <service> <helper> [policy json]
#                                 enrolls and starts vq-service --console (data in $ua_data,
#                                 $ua_device once online); ua_log prints its decision log
#   ua_export                     the values above for the node side (VQ_UA_*)
#   ua_cleanup                    ends what was started here (trap it on EXIT)
#
# Every process started is remembered in ua_pids and ended by ua_cleanup, nothing else.

source "$VQ_ROOT/scripts/lib-logind.sh"
ua_pids=()
ua_fail() {
  echo "${ua_name:-unattended}: $*" >&2
  exit 1
}
ua_until() {  # tries (each 0.1 s) and a command
  local n=$1
  shift
  for _ in $(seq "$n"); do eval "$*" && return 0; sleep 0.1; done
  return 1
}

ua_namespace() {
  mount --make-rprivate /
  # X sockets of this run only.
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  ua_work=$(mktemp -d /tmp/vq-unattended.XXXXXX)
  mount -t tmpfs -o mode=0755 tmpfs "$ua_work"
}

ua_person() {
  cp /etc/passwd "$ua_work/passwd"
  cp /etc/group "$ua_work/group"
  ua_uid=61101
  while getent passwd "$ua_uid" >/dev/null || getent group "$ua_uid" >/dev/null; do ua_uid=$((ua_uid + 1)); done
  ua_user=vqperson
  ua_home="$ua_work/home"
  ua_run="$ua_work/run"
  mkdir -p "$ua_home" "$ua_run"
  echo "$ua_user:x:$ua_uid:$ua_uid::$ua_home:/bin/sh" >> "$ua_work/passwd"
  echo "$ua_user:x:$ua_uid:" >> "$ua_work/group"
  chown "$ua_uid:$ua_uid" "$ua_home" "$ua_run"
  chmod 0700 "$ua_run"
  mount --bind "$ua_work/passwd" /etc/passwd
  mount --bind "$ua_work/group" /etc/group
  [ "$(id -u "$ua_user")" = "$ua_uid" ] || ua_fail "the person is not visible"
}

ua_display() {
  local size=${1:-1280x800} cookie d
  cookie=$(mcookie)
  xauth -q -f "$ua_work/server.auth" add :0 . "$cookie" 2>/dev/null
  Xvfb -displayfd 3 -auth "$ua_work/server.auth" -screen 0 "${size}x24" -nolisten tcp -noreset \
    >"$ua_work/xvfb.log" 2>&1 3>"$ua_work/display" &
  ua_pids+=($!)
  ua_until 100 '[ -s "$ua_work/display" ]' || ua_fail "Xvfb did not start: $(cat "$ua_work/xvfb.log")"
  d=$(tr -d '\n' < "$ua_work/display")
  ua_display=":$d"
  ua_xauth="$ua_home/.Xauthority"
  xauth -q -f "$ua_xauth" add "$ua_display" . "$cookie" 2>/dev/null
  chown "$ua_uid:$ua_uid" "$ua_xauth"
  chmod 0600 "$ua_xauth"
}

ua_session() {
  ua_control="$ua_run/helper-control"
  ua_control_log="$ua_run/helper-control.log"
  mkfifo -m 0600 "$ua_control"
  chown "$ua_uid:$ua_uid" "$ua_control"
  setpriv --reuid="$ua_uid" --regid="$ua_uid" --clear-groups env -i DISPLAY="$ua_display" XAUTHORITY="$ua_xauth" \
    HOME="$ua_home" LANG=C.UTF-8 XDG_RUNTIME_DIR="$ua_run" DBUS_SESSION_BUS_ADDRESS="unix:path=$ua_run/bus" \
    VQ_HELPER_CONTROL="$ua_control" VQ_HELPER_CONTROL_LOG="$ua_control_log" sleep 100000 &
  ua_pids+=($!)
  local leader=$!
  ua_logind "$leader" x11 "DISPLAY=$ua_display"
}

# The stand-in logind: the person's session c1 of TYPE $2 (x11, wayland) led by $1, active on
# seat0; further KEY=value lines of the session file after that.
ua_logind() {
  local leader=$1 type=$2
  shift 2
  mkdir -p /run/systemd
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd
  mkdir -p /run/systemd/sessions /run/systemd/seats /run/systemd/users
  {
    printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=%s\nCLASS=user\nSEAT=seat0\nLEADER=%s\n' \
      "$ua_uid" "$ua_user" "$type" "$leader"
    local line
    for line in "$@"; do printf '%s\n' "$line"; done
  } > /run/systemd/sessions/c1
  vq_session_scope c1 "$leader" || ua_fail "the leader is not in the session's scope"
  printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=c1\nACTIVE_UID=%s\nSESSIONS=c1\nUIDS=%s\n' \
    "$ua_uid" "$ua_uid" > /run/systemd/seats/seat0
}

ua_field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))' "$1" "$2"; }
ua_ctl() { curl -sf -X POST "$ua_base/_control/$1" -d "${2:-{\}}"; }

ua_server() {
  local dist=$1 info
  [ -f "$dist/index.html" ] || ua_fail "the console is not built in $dist"
  mkfifo "$ua_work/server-in"
  (cd "$VQ_ROOT/tests/org-server" && exec node --import tsx src/main.ts --port 0 --console-dir "$dist" \
    < "$ua_work/server-in" > "$ua_work/server-out" 2> "$ua_work/server-err") &
  ua_server_pid=$!
  ua_pids+=($ua_server_pid)
  exec {ua_server_fd}> "$ua_work/server-in"  # the server stops when this closes
  ua_until 300 '[ -s "$ua_work/server-out" ]' || ua_fail "the fake server did not start: $(cat "$ua_work/server-err")"
  info=$(head -n 1 "$ua_work/server-out")
  ua_base=$(ua_field "$info" baseUrl)
  ua_signal=$(ua_field "$info" signalUrl)
}

ua_account() {
  ua_email=tess@acme.example
  ua_password=help-me-help-you
  local made
  made=$(ua_ctl account "{\"email\":\"$ua_email\",\"password\":\"$ua_password\",\"displayName\":\"Tess Technician\",\"organizationName\":\"Acme Support\",\"role\":\"owner\"}") ||
    ua_fail "no account"
  ua_org=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).organizationIds[0])' "$made")
}

# The organization's policy for the computer while enrolling (consentMode, allow*).
ua_service() {
  local service=$1 helper=$2 policy=${3:-'{"consentMode":"notify","allowView":true,"allowControl":true,"allowFileTransfer":true}'}
  local run token
  run=$(ua_ctl info)
  ua_data="$ua_work/data"
  mkdir -m 0700 "$ua_data"
  token=$(ua_field "$(ua_ctl devices/token "{\"organizationId\":\"$ua_org\",\"preview\":$policy}")" token)
  printf '%s\n' "$token" > "$ua_data/enroll.token"
  mkfifo "$ua_work/service-in"
  # The serving value's folder, open to the user the service's network part runs as.
  mkdir -m 1777 "$ua_work/serving-folder"
  VQ_API_URL="$ua_base" VQ_SIGNAL_URL="$ua_signal" VQ_GRANT_KEY="$(ua_field "$run" keyId):$(ua_field "$run" publicKey)" \
    VQ_SERVICE_DATA_DIR="$ua_data" VQ_SERVICE_SERVING_FILE="$ua_work/serving-folder/serving" VQ_SERVICE_HELPER="$helper" \
    "$service" --console < "$ua_work/service-in" > "$ua_work/service.out" 2>&1 &
  ua_service_pid=$!
  ua_pids+=($ua_service_pid)
  exec {ua_service_fd}> "$ua_work/service-in"
  ua_until 200 '[ -s "$ua_work/serving-folder/serving" ]' || ua_fail "the service did not come online: $(ua_log; cat "$ua_work/service.out")"
  ua_device=$(sed -n 2p "$ua_data/device")
}

# What the node side (console.mjs `fromEnvironment`) reads.
ua_export() {
  export VQ_UA_BASE="$ua_base" VQ_UA_EMAIL="$ua_email" VQ_UA_PASSWORD="$ua_password" VQ_UA_DISPLAY="$ua_display" \
    VQ_UA_XAUTH="$ua_xauth" VQ_UA_HOME="$ua_home" VQ_UA_UID="$ua_uid" VQ_UA_DATA="$ua_data" VQ_UA_DEVICE="$ua_device" \
    VQ_UA_CONTROL="$ua_control" VQ_UA_CONTROL_LOG="$ua_control_log" VQ_UA_WORK="$ua_work"
}

ua_log() { cat "$ua_data"/logs/decisions-*.log 2>/dev/null || true; }

ua_cleanup() {
  [ -z "${ua_service_fd:-}" ] || exec {ua_service_fd}>&-
  [ -z "${ua_service_pid:-}" ] || timeout 10 tail --pid="$ua_service_pid" -f /dev/null 2>/dev/null || true
  [ -z "${ua_server_fd:-}" ] || exec {ua_server_fd}>&-
  local p
  for p in "${ua_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  vq_session_scopes_remove
  if [ -n "${ua_work:-}" ]; then
    umount -l "$ua_work" 2>/dev/null || true
    rmdir "$ua_work" 2>/dev/null || true
  fi
}
