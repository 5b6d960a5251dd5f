#!/bin/sh
# Runs a command against a private, unlocked Secret Service:
#   scripts/with-secret-service.sh ./build/tests/test_platform --gtest_filter='SecretStore*'
# It starts a private D-Bus session bus, a fresh temporary HOME (with the XDG
# folders inside it) and gnome-keyring-daemon with an unlocked "login"
# collection, runs the command, stops the daemon (it forks, so it is found
# through the bus) and exits with the command's status. Nothing of the real
# session's bus, keyring or home is touched.
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is not installed (apt-get install dbus gnome-keyring)" >&2
    exit 127
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kes-secret-service-XXXXXX") || exit 125
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/state" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_DATA_HOME="$tmp/data"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_STATE_HOME="$tmp/state"
export XDG_RUNTIME_DIR="$tmp/run"
# Tests that write to the Secret Service run only when this is set, so they
# never reach a real session's keyring.
export KES_PRIVATE_SECRET_SERVICE=1
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# shellcheck disable=SC2016  # expanded by the inner shell
dbus-run-session -- sh -c '
  keyring_pid=""
  stop_keyring() {
    [ -n "$keyring_pid" ] || return 0
    kill "$keyring_pid" 2>/dev/null || return 0
    # Not our child: wait for it by polling, then make sure.
    i=0
    while kill -0 "$keyring_pid" 2>/dev/null && [ "$i" -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$keyring_pid" 2>/dev/null || true
    keyring_pid=""
  }
  trap stop_keyring EXIT
  trap "exit 130" INT
  trap "exit 143" TERM

  bus_call() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      "org.freedesktop.DBus.$1" "string:$2" 2>/dev/null | awk "{ print \$NF }"
  }

  # --unlock reads the password from standard input, creates the "login"
  # collection in the fresh HOME and unlocks it. The daemon forks and takes
  # its bus names a moment after the first process returns.
  if ! printf %s kestrune-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    echo "with-secret-service: gnome-keyring-daemon did not start" >&2
    exit 125
  fi
  keyring_pid=$(bus_call GetConnectionUnixProcessID org.gnome.keyring)
  i=0
  while [ "$(bus_call NameHasOwner org.freedesktop.secrets)" != "true" ] && [ "$i" -lt 200 ]; do
    if [ -z "$keyring_pid" ]; then keyring_pid=$(bus_call GetConnectionUnixProcessID org.gnome.keyring); fi
    sleep 0.05
    i=$((i + 1))
  done
  secrets_pid=$(bus_call GetConnectionUnixProcessID org.freedesktop.secrets)
  case "$secrets_pid" in
    "" | *[!0-9]*)
      echo "with-secret-service: no Secret Service on the private bus" >&2
      case "$keyring_pid" in "" | *[!0-9]*) keyring_pid="" ;; esac
      exit 125
      ;;
  esac
  keyring_pid=$secrets_pid

  "$@"
  status=$?
  stop_keyring
  exit "$status"
' with-secret-service "$@"
