#!/usr/bin/env bash
# The packages on a clean system:
#   1. builds the .deb and .rpm from the release preset (scripts/package.sh,
#      lintian included);
#   2. checks the .rpm against the .deb: the same files (rpm -qpl) and every
#      library the binaries need among its requirements (rpm -qpR);
#   3. makes a clean Debian 12 root with mmdebstrap from this machine's
#      Debian mirror and installs the .deb there with apt, so a missing
#      dependency shows;
#   4. inside it, in a network namespace of its own, runs tests/package/in_root.sh:
#      `kestrune --background`, the window's page enabling a fixture Cursor
#      file's tool, and the official MCP SDK client through the rewritten
#      entry (which must name /usr/bin/kestrune) to the reference server;
#      then, while that Kestrune runs, an upgrade to a higher version of the
#      same build (CPack again with the version overridden, a second or two)
#      installed with apt: the running gateway still serves and the next
#      start runs the new program.
# Needs root (mmdebstrap's root mode, chroot, mounts) and unshare; where they
# cannot work it says why and skips (status 0).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

skip() {
  echo "package-test: SKIPPED: $*" >&2
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "needs root (mmdebstrap, chroot and mounts)"
command -v mmdebstrap >/dev/null 2>&1 || skip "mmdebstrap is not installed (scripts/setup.sh)"
command -v rpm >/dev/null 2>&1 || skip "rpm is not installed (scripts/setup.sh)"
unshare --mount --net true 2>/dev/null || skip "unshare cannot make mount and network namespaces here"
e2e=$PWD/tests/e2e
if [[ ! -f $e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js ]]; then
  echo "package-test: the SDK client and reference server are missing: run scripts/setup.sh" >&2
  exit 1
fi

bash scripts/package.sh
deb=$(ls build-release/packages/kestrune_*.deb)
rpm=$(ls build-release/packages/kestrune-*.rpm)
# The upgrade: the same release build packaged again under the next patch
# version, into a folder of its own so the release packages stay as built.
version=$(dpkg-deb -f "$deb" Version)
next=${version%.*}.$((${version##*.} + 1))
rm -rf build-release/packages-upgrade
(cd build-release && cpack -G DEB -D CPACK_PACKAGE_VERSION="$next" -D CPACK_OUTPUT_FILE_PREFIX="$PWD/packages-upgrade" >/dev/null)
upgrade=$(ls build-release/packages-upgrade/kestrune_"$next"_*.deb)
echo "package: $upgrade (the upgrade)" >&2

work=$(mktemp -d /tmp/kes-package-test-XXXXXX)
# Mounts live in the namespaces below only, so removing the folder is safe.
trap 'rm -rf "$work"' EXIT

# The .rpm holds the .deb's files, and requires every library they need.
dpkg-deb -x "$deb" "$work/deb"
debFiles=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {sub(/^\./, "", $6); print $6}' | sort)
rpmFiles=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" 2>/dev/null | awk '$1 ~ /^-/ {print $2}' | sort)
if [[ $debFiles != "$rpmFiles" ]]; then
  echo "package-test: the .rpm's files differ from the .deb's:" >&2
  diff <(echo "$debFiles") <(echo "$rpmFiles") >&2 || true
  exit 1
fi
rpmNeeds=$(rpm -qpR "$rpm" 2>/dev/null)
for binary in "$work/deb/usr/bin/kestrune" "$work"/deb/usr/lib/*/kestrune/libkestrune-desktop.so; do
  for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    if ! grep -qxF "$lib()(64bit)" <<<"$rpmNeeds"; then
      echo "package-test: the .rpm does not require $lib, which ${binary#"$work"/deb} needs" >&2
      exit 1
    fi
  done
done
echo "package-test: the .rpm holds the .deb's $(wc -l <<<"$debFiles") files and requires their libraries" >&2

# Installing touches no user's home: neither package carries maintainer
# scripts (the desktop database and icon cache have their own triggers).
for package in "$deb" "$upgrade"; do
  scripts=$(dpkg-deb --ctrl-tarfile "$package" | tar -t | grep -E '(^|/)(preinst|postinst|prerm|postrm|config)$' || true)
  if [[ -n $scripts ]]; then
    echo "package-test: $package carries maintainer scripts: $scripts" >&2
    exit 1
  fi
done
if [[ -n $(rpm -qp --scripts "$rpm" 2>/dev/null) ]]; then
  echo "package-test: $rpm carries scriptlets:" >&2
  rpm -qp --scripts "$rpm" >&2
  exit 1
fi
echo "package-test: no maintainer scripts in the .deb, its upgrade or the .rpm" >&2

# A clean Debian 12 from the mirror this machine uses.
root=$work/root
mirror=()
[[ -f /etc/apt/sources.list.d/debian.sources ]] && mirror=(/etc/apt/sources.list.d/debian.sources)
[[ ${#mirror[@]} -eq 0 && -s /etc/apt/sources.list ]] && mirror=(/etc/apt/sources.list)
mmdebstrap --quiet --variant=apt bookworm "$root" "${mirror[@]}" </dev/null
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mkdir -p "$root/kes" "$root/opt/kes-e2e" "$root/home/tester/.cursor"
cp "$deb" "$root/kes/kestrune.deb"
cp "$upgrade" "$root/kes/kestrune-upgrade.deb"
echo "$next" >"$root/kes/upgrade-version"
cp tests/package/in_root.sh tests/package/enable_tool.js "$root/kes/"
cp tests/package/cursor_mcp.json "$root/home/tester/.cursor/mcp.json"

# Runs a command in the root with /proc, /dev and /sys, in a mount namespace
# of its own (and a network one with -n), with none of this machine's
# environment.
in_root() {
  local net=()
  if [[ $1 == -n ]]; then
    net=(--net)
    shift
  fi
  unshare --mount --propagation private "${net[@]}" bash -euc '
    root=$1 e2e=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --bind -o ro "$e2e" "$root/opt/kes-e2e"
    ip link set lo up
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
  ' in-root "$root" "$e2e" "$@"
}

apt_install() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >"$work/apt.log" 2>&1 || {
    tail -n 30 "$work/apt.log" >&2
    return 1
  }
}
# mmdebstrap leaves no package lists behind.
in_root apt-get update -q >"$work/apt.log" 2>&1 || {
  tail -n 30 "$work/apt.log" >&2
  exit 1
}
apt_install /kes/kestrune.deb
for binary in /usr/bin/kestrune /usr/lib/*/kestrune/libkestrune-desktop.so; do
  if in_root sh -c "ldd $binary" | grep -q "not found"; then
    echo "package-test: $binary misses a library after installing with apt:" >&2
    in_root sh -c "ldd $binary" | grep "not found" >&2
    exit 1
  fi
done
echo "package-test: the .deb installed with apt on a clean Debian 12 root" >&2
# What a desktop session has: a display (here a virtual one), a session bus
# and a keyring; and node for the client and the reference server.
apt_install xvfb xauth dbus gnome-keyring libgl1-mesa-dri
cp "$(command -v node)" "$root/usr/local/bin/node"

in_root -n /bin/bash /kes/in_root.sh
echo "package-test: passed in $(($(date +%s) - started)) s" >&2
