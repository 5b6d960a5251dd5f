#!/usr/bin/env bash
# Runs inside the clean root (chroot, own network namespace) as a user's
# first session would: a virtual display, a private session bus with an
# unlocked keyring, `kestrune --background` as the login entry starts it,
# then a second `kestrune` that shows the running one's window, whose page
# enables the fixture Cursor file's tool. The official SDK client then
# starts the rewritten entry's command and reaches the reference server.
# Then, while it runs, apt upgrades the package: the running gateway keeps
# serving the client, whose stdio client is now the new program, and the
# next start runs the new program. Last, an entry an older build path wrote
# is repaired at that start.
set -euo pipefail

export HOME=/home/tester
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log=/tmp/kestrune.log

# Waits up to 90 s for a condition (a shell command), else fails with what.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 900); do
    if eval "$*"; then return 0; fi
    sleep 0.1
  done
  echo "in-root: timed out waiting for $what" >&2
  [[ -f $log ]] && tail -n 40 "$log" >&2
  return 1
}

if [[ ${1:-} != session ]]; then
  Xvfb :7 -nolisten tcp -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &
  xvfb=$!
  wait_for "the virtual display" '[[ -S /tmp/.X11-unix/X7 ]]'
  status=0
  DISPLAY=:7 dbus-run-session -- bash "$0" session || status=$?
  kill "$xvfb" 2>/dev/null || true
  exit "$status"
fi

trap 'status=$?; if ((status)); then echo "in-root: failed; the program said:" >&2; tail -n 60 "$log" >&2; fi' EXIT
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
KESTRUNE_TEST_SCRIPT=$(cat /kes/enable_tool.js)
export KESTRUNE_TEST_SCRIPT

kestrune --background >"$log" 2>&1 &
app=$!
wait_for "the background start" 'grep -q "\[shell\] Started in the background" "$log"'
wait_for "the gateway" '(exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null'
# A second start shows the running one's window, as the desktop entry does.
kestrune >/tmp/second.log 2>&1
wait_for "the page's script" 'grep -q "\[shell\] Test script" "$log"'
grep "\[shell\] Test script" "$log" >&2
grep -q "\[shell\] Test script finished" "$log" || exit 1

entry=$(node -e '
  const file = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const e = file.mcpServers.everything;
  console.log(JSON.stringify([e.command, ...(e.args ?? [])]));' "$HOME/.cursor/mcp.json")
echo "in-root: rewritten entry: $entry" >&2
command=$(node -e 'console.log(JSON.parse(process.argv[1])[0])' "$entry")
if [[ $command != /usr/bin/kestrune ]]; then
  echo "in-root: the rewritten entry names $command, not /usr/bin/kestrune" >&2
  exit 1
fi
grep -q 'Exec="/usr/bin/kestrune" --background' "$XDG_CONFIG_HOME/autostart/kestrune.desktop"

mapfile -t args < <(node -e 'for (const a of JSON.parse(process.argv[1]).slice(1)) console.log(a)' "$entry")
# The SDK client through the entry to the reference server; $1 is the text echoed.
client_echoes() {
  local steps answer
  steps='[{"op":"listTools"},{"op":"callTool","name":"echo","arguments":{"message":"'"$1"'"}}]'
  answer=$(node /opt/kes-e2e/mcp_client.mjs "$steps" "$command" "${args[@]}")
  echo "in-root: client saw: ${answer:0:300}" >&2
  grep -q "Echo: $1" <<<"$answer"
}
client_echoes "from a clean system"
echo "in-root: the installed Kestrune governed the client's server end to end" >&2

# The upgrade while Kestrune runs. dpkg renames the new files into place, so
# the running program keeps its (now deleted) old file and the path names
# the new one.
upgradeStarted=$SECONDS
next=$(cat /kes/upgrade-version)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /kes/kestrune-upgrade.deb >/tmp/apt-upgrade.log 2>&1 || {
  tail -n 30 /tmp/apt-upgrade.log >&2
  exit 1
}
installed=$(dpkg-query -W -f '${Version}' kestrune)
if [[ $installed != "$next" ]]; then
  echo "in-root: after the upgrade dpkg has kestrune $installed, not $next" >&2
  exit 1
fi
kill -0 "$app"
if [[ $(readlink "/proc/$app/exe") != "/usr/bin/kestrune (deleted)" ]]; then
  echo "in-root: the running Kestrune is $(readlink "/proc/$app/exe"), not the replaced old program" >&2
  exit 1
fi
client_echoes "after the upgrade"
echo "in-root: upgraded to $next with apt while Kestrune ran; its gateway served the new program's stdio client" >&2

kill -TERM "$app"
wait "$app" || true
grep -q "\[shell\] Window closed" "$log"

# An entry an older build wrote (its folder's program) is repaired at the
# installed program's next start: the command's value changes, no other byte.
cfg=$HOME/.cursor/mcp.json
cp "$cfg" /tmp/installed.json
sed -i 's|"/usr/bin/kestrune"|"/home/tester/src/kestrune/build-release/src/kestrune"|' "$cfg"
! cmp -s "$cfg" /tmp/installed.json
kestrune --background >"$log" 2>&1 &
app=$!
wait_for "the repair" 'grep -q "\[RepairProgramPaths\] Client entry now names this program" "$log"'
cmp "$cfg" /tmp/installed.json
# This start is the new program: the file /usr/bin/kestrune names now, with
# the new desktop module.
if [[ $(stat -L -c %d:%i "/proc/$app/exe") != $(stat -c %d:%i /usr/bin/kestrune) ]]; then
  echo "in-root: the start after the upgrade runs $(readlink "/proc/$app/exe"), not the new /usr/bin/kestrune" >&2
  exit 1
fi
if grep 'libkestrune-desktop\.so' "/proc/$app/maps" | grep -q deleted; then
  echo "in-root: the start after the upgrade runs the old desktop module" >&2
  exit 1
fi
wait_for "the gateway" '(exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null'
client_echoes "from the upgraded program"
echo "in-root: the start after the upgrade ran kestrune $next and served the client (upgrade checks: $((SECONDS - upgradeStarted)) s)" >&2
kill -TERM "$app"
wait "$app" || true
echo "in-root: the entry an older build wrote names /usr/bin/kestrune again, otherwise byte for byte" >&2
