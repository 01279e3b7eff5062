# Sessions of the stand-in logind for a step's own processes (source this file). sd-login counts
# a process in session ID when its cgroup is a scope named session-ID.scope (sd_pid_get_session
# reads /proc/PID/cgroup), and the service takes the helper's environment only from a leader
# logind counts in the session: a step's stand-in leader goes into such a scope. Root only.
#
#   vq_session_scope ID PID...   moves the processes into session-ID.scope, in a slice of this
#                                shell (vq-steps-<its pid>.slice) at the top of the hierarchy
#                                sd-login reads
#   vq_session_scopes_remove     removes that slice and its scopes once their processes ended

# The hierarchy sd-login reads: the unified one (alone, or beside the controllers), else the
# named systemd one.
vq_cgroup_hierarchy() {
  local at
  for at in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ "$(stat -f -c %T "$at" 2>/dev/null)" = cgroup2fs ]; then
      echo "$at"
      return 0
    fi
  done
  echo /sys/fs/cgroup/systemd
}

vq_session_scope() {
  local id=$1 scope pid
  shift
  scope="$(vq_cgroup_hierarchy)/vq-steps-$$.slice/session-$id.scope"
  mkdir -p "$scope" || return 1
  for pid in "$@"; do
    echo "$pid" > "$scope/cgroup.procs" || return 1
  done
}

vq_session_scopes_remove() {
  local slice
  slice="$(vq_cgroup_hierarchy)/vq-steps-$$.slice"
  [ -d "$slice" ] || return 0
  rmdir "$slice"/session-*.scope "$slice" 2>/dev/null || true
}
