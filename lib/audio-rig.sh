#!/usr/bin/env bash
# Private PulseAudio server for tests: a null sink (48 kHz unless told,
# float32le, stereo)
# as default sink and its monitor as default source, reachable only through a
# unix socket inside its own directory. Never touches a user's server.
#
#   eval "$(lib/audio-rig.sh start [DIR])"  start, print export lines
#   lib/audio-rig.sh stop [DIR]             stop it, remove DIR
#                                               (DIR defaults to $QUORVEX_RIG_DIR)
#   lib/audio-rig.sh env DIR                print the export lines again
#   eval "$(lib/audio-rig.sh none [DIR])"   no-server mode: same client
#                                               setup, socket that doesn't exist
#
# Environment:
#   QUORVEX_RIG_OWNER_PID     when this process dies, a watchdog stops the
#                             server and removes DIR (covers crashes/SIGKILL)
#   QUORVEX_RIG_ALSA_CONFIG=0 don't write/export an ALSA config
#   QUORVEX_RIG_RATE          the server's and the sink's sample rate (default 48000)
#   QUORVEX_RIG_START_TIMEOUT seconds to wait for the server (default 15)
#   QUORVEX_RIG_STOP_TIMEOUT  seconds between SIGTERM and SIGKILL (default 5)
set -euo pipefail

readonly MARKER=.quorvex-rig
readonly SINK=quorvex_rig
readonly RATE=${QUORVEX_RIG_RATE:-48000}
[[ $RATE =~ ^[0-9]+$ ]] || { printf 'audio-rig: QUORVEX_RIG_RATE must be a number of Hz\n' >&2; exit 1; }

die() { printf 'audio-rig: %s\n' "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'EOF'
usage: audio-rig.sh start [DIR]   start a private PulseAudio server, print exports
       audio-rig.sh stop [DIR]    stop it and remove DIR (default $QUORVEX_RIG_DIR)
       audio-rig.sh env DIR       print the export lines again
       audio-rig.sh none [DIR]    print exports for running without any server
EOF
  exit 2
}

# Alive and not a zombie: kill -0 succeeds on zombies, and a reparented server
# may stay one when PID 1 doesn't reap (containers).
alive() {
  local pid=$1 state
  kill -0 "$pid" 2>/dev/null || return 1
  if [[ -r /proc/$pid/stat ]]; then
    state=$(sed -e 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [[ $state != Z && $state != X ]] || return 1
  fi
  return 0
}

# Guards against a recycled PID: only signal a process started for this dir.
is_our_server() {
  local pid=$1 dir=$2
  alive "$pid" || return 1
  [[ -r /proc/$pid/cmdline ]] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir/"
}

is_our_watchdog() {
  local pid=$1
  alive "$pid" || return 1
  [[ -r /proc/$pid/cmdline ]] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- audio-rig.sh
}

abs_dir() { (cd "$1" && pwd -P); }

# Single-quoted so the output is both eval-safe and trivial to parse (rig.js).
q() { local s=${1//\'/\'\\\'\'}; printf "'%s'" "$s"; }
export_line() { printf 'export %s=%s\n' "$1" "$(q "$2")"; }

print_env() {
  local dir=$1 pid
  [[ -f $dir/$MARKER ]] || die "$dir is not a rig directory"
  if [[ -f $dir/no-server ]]; then
    export_line PULSE_SERVER "unix:$dir/no-such-socket"
  else
    pid=$(cat "$dir/server.pid" 2>/dev/null) || die "no server.pid in $dir"
    export_line PULSE_SERVER "unix:$dir/native"
  fi
  export_line PULSE_RUNTIME_PATH "$dir"
  export_line PULSE_CLIENTCONFIG "$dir/client.conf"
  # Otherwise every client creates ~/.config/pulse/cookie in the user's HOME.
  export_line PULSE_COOKIE "$dir/cookie"
  if [[ -f $dir/asound.conf ]]; then
    export_line ALSA_CONFIG_PATH "$dir/asound.conf"
  fi
  if [[ -n ${pid:-} ]]; then
    export_line QUORVEX_RIG_PID "$pid"
  fi
  export_line QUORVEX_RIG_DIR "$dir"
}

find_alsa_conf() {
  local d
  for d in "${ALSA_CONFIG_DIR:-}" /usr/share/alsa /usr/local/share/alsa; do
    if [[ -n $d && -f $d/alsa.conf ]]; then printf '%s\n' "$d/alsa.conf"; return 0; fi
  done
  return 1
}

have_alsa_pulse_plugin() {
  local d
  for d in /usr/lib/*/alsa-lib /usr/lib/alsa-lib /usr/lib64/alsa-lib /usr/local/lib/alsa-lib; do
    [[ -f $d/libasound_module_pcm_pulse.so ]] && return 0
  done
  return 1
}

# What clients (tests, the addon through ALSA) read.
write_client_configs() {
  local dir=$1 alsa_conf
  # Clients must never start a server of their own (matters without a server).
  printf 'autospawn = no\n' >"$dir/client.conf"
  rm -f "$dir/asound.conf"
  # Static default=pulse as a fallback for Debian's "load if running" hook:
  # when the hook finds no server, ALSA "default" stays hw for the rest of
  # that process, even after the server comes back (fault tests restart
  # it). When the hook does apply it sets the same thing; not every system
  # has it.
  if [[ ${QUORVEX_RIG_ALSA_CONFIG:-1} != 0 ]] && have_alsa_pulse_plugin &&
     alsa_conf=$(find_alsa_conf); then
    cat >"$dir/asound.conf" <<EOF
<$alsa_conf>
pcm.!default {
  type pulse
  hint { show on description "Quorvex test rig (PulseAudio)" }
}
ctl.!default { type pulse }
EOF
  fi
}

write_server_configs() {
  local dir=$1
  cat >"$dir/daemon.conf" <<EOF
exit-idle-time = -1
realtime-scheduling = no
high-priority = no
flat-volumes = no
default-sample-format = float32le
default-sample-rate = $RATE
alternate-sample-rate = $RATE
default-sample-channels = 2
default-channel-map = front-left,front-right
avoid-resampling = yes
EOF
  cat >"$dir/rig.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=$SINK rate=$RATE format=float32le channels=2 channel_map=front-left,front-right sink_properties=device.description=QuorvexRig
set-default-sink $SINK
set-default-source $SINK.monitor
EOF
}

client_env() {
  local dir=$1
  shift
  PULSE_SERVER="unix:$dir/native" PULSE_RUNTIME_PATH="$dir" \
    PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie" "$@"
}

start_watchdog() {
  local dir=$1 pid=$2 owner=$3
  # Polls: the owner is no child of the watchdog, so it can't wait(). Once
  # the owner is gone, however it died, the server goes and so does DIR.
  (
    trap '' HUP INT
    while alive "$owner"; do sleep 1; done
    if [[ -n $pid ]] && is_our_server "$pid" "$dir"; then
      kill -CONT "$pid" 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
      for _ in 1 2 3 4 5; do alive "$pid" || break; sleep 1; done
      if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    if [[ -f $dir/$MARKER ]]; then rm -rf -- "$dir"; fi
  ) </dev/null >/dev/null 2>&1 &
  printf '%s\n' "$!" >"$dir/watchdog.pid"
}

# Creates DIR (or a fresh temp dir) and marks it; an existing rig dir may be
# reused (restart on the same socket path), anything else must be empty.
# Prints the absolute path.
prepare_dir() {
  local dir=$1 prefix=$2 old
  if [[ -z $dir ]]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX") || die "mktemp failed"
  else
    mkdir -p -- "$dir" || die "cannot create $dir"
    if [[ -f $dir/$MARKER ]]; then
      old=$(cat "$dir/server.pid" 2>/dev/null || true)
      if [[ -n $old ]] && is_our_server "$old" "$(abs_dir "$dir")"; then
        die "a rig server (pid $old) is already running in $dir"
      fi
    elif [[ -n $(ls -A -- "$dir") ]]; then
      die "$dir is not empty and not a rig directory; refusing to use it"
    fi
  fi
  touch "$dir/$MARKER"
  chmod 700 "$dir"
  abs_dir "$dir"
}

start_failed() {
  local dir=$1 created=$2 msg=$3
  sed 's/^/  pulse: /' "$dir/pulse.log" >&2 || true
  if [[ $created == 1 ]]; then
    rm -rf -- "$dir"
    die "$msg (server log above)"
  fi
  die "$msg (server log above, dir $dir)"
}

cmd_start() {
  local dir pid timeout waited=0 created=0
  command -v pulseaudio >/dev/null || die "pulseaudio not installed (apt-get install pulseaudio)"
  command -v pactl >/dev/null || die "pactl not installed (apt-get install pulseaudio-utils)"
  [[ -n ${1:-} ]] || created=1
  dir=$(prepare_dir "${1:-}" quorvex-rig)
  # sun_path holds 107 characters plus the terminator.
  if (( ${#dir} + 7 > 107 )); then
    if [[ $created == 1 ]]; then rm -rf -- "$dir"; fi
    die "path too long for a unix socket: $dir/native"
  fi
  mkdir -p "$dir/state" "$dir/config"
  rm -f "$dir/native" "$dir/server.pid" "$dir/watchdog.pid" "$dir/no-server"
  write_client_configs "$dir"
  write_server_configs "$dir"

  # HOME/XDG point into the dir so no user state is read or written; a dead
  # D-Bus address keeps it off the user's session bus. With --system=no it
  # runs as root too (it only warns).
  env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER \
      HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
      XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/state" \
      PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir/state" \
      PULSE_CONFIG="$dir/daemon.conf" PULSE_CLIENTCONFIG="$dir/client.conf" \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-dbus" \
    pulseaudio --daemonize=no --system=no -n -F "$dir/rig.pa" --fail=yes \
      --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
      --log-target=stderr \
    </dev/null >"$dir/pulse.log" 2>&1 &
  pid=$!
  printf '%s\n' "$pid" >"$dir/server.pid"

  timeout=${QUORVEX_RIG_START_TIMEOUT:-15}
  until [[ -S $dir/native ]] && client_env "$dir" pactl info >/dev/null 2>&1; do
    if ! alive "$pid"; then
      start_failed "$dir" "$created" "pulseaudio exited during startup"
    fi
    if (( waited >= timeout * 10 )); then
      kill -KILL "$pid" 2>/dev/null || true
      start_failed "$dir" "$created" "pulseaudio did not answer within ${timeout}s"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! client_env "$dir" pactl get-default-sink 2>/dev/null | grep -qx "$SINK"; then
    kill -KILL "$pid" 2>/dev/null || true
    start_failed "$dir" "$created" "server is up but $SINK is not the default sink"
  fi

  if [[ -n ${QUORVEX_RIG_OWNER_PID:-} ]]; then
    start_watchdog "$dir" "$pid" "$QUORVEX_RIG_OWNER_PID"
  fi
  print_env "$dir"
}

cmd_none() {
  local dir
  dir=$(prepare_dir "${1:-}" quorvex-noserver)
  rm -f "$dir/server.pid"
  touch "$dir/no-server"
  write_client_configs "$dir"
  if [[ -n ${QUORVEX_RIG_OWNER_PID:-} ]]; then
    start_watchdog "$dir" "" "$QUORVEX_RIG_OWNER_PID"
  fi
  print_env "$dir"
}

cmd_stop() {
  local dir=${1:-${QUORVEX_RIG_DIR:-}} pid wpid timeout waited=0
  [[ -n $dir ]] || die "stop: no DIR given and QUORVEX_RIG_DIR unset"
  if [[ ! -d $dir ]]; then
    printf 'audio-rig: %s already gone\n' "$dir" >&2
    return 0
  fi
  [[ -f $dir/$MARKER ]] || die "$dir is not a rig directory; not touching it"
  dir=$(abs_dir "$dir")
  wpid=$(cat "$dir/watchdog.pid" 2>/dev/null || true)
  if [[ -n $wpid ]] && is_our_watchdog "$wpid"; then kill -TERM "$wpid" 2>/dev/null || true; fi
  pid=$(cat "$dir/server.pid" 2>/dev/null || true)
  if [[ -n $pid ]] && is_our_server "$pid" "$dir"; then
    kill -CONT "$pid" 2>/dev/null || true  # a frozen server would not see the TERM
    kill -TERM "$pid" 2>/dev/null || true
    timeout=${QUORVEX_RIG_STOP_TIMEOUT:-5}
    while alive "$pid" && (( waited < timeout * 10 )); do
      sleep 0.1
      waited=$((waited + 1))
    done
    if alive "$pid"; then
      printf 'audio-rig: pid %s ignored SIGTERM, sending SIGKILL\n' "$pid" >&2
      kill -KILL "$pid" 2>/dev/null || true
      waited=0
      while alive "$pid" && (( waited < 50 )); do sleep 0.1; waited=$((waited + 1)); done
      if alive "$pid"; then die "pid $pid survived SIGKILL"; fi
    fi
  fi
  rm -rf -- "$dir"
}

case ${1:-} in
  start) (( $# <= 2 )) || usage; cmd_start "${2:-}" ;;
  stop)  (( $# <= 2 )) || usage; cmd_stop "${2:-}" ;;
  none)  (( $# <= 2 )) || usage; cmd_none "${2:-}" ;;
  env)   (( $# == 2 )) || usage; [[ -d $2 ]] || die "no such directory: $2"
         print_env "$(abs_dir "$2")" ;;
  *) usage ;;
esac
