#!/usr/bin/env bash
# Builds the .deb and .rpm from the release preset:
#   scripts/package.sh      -> build-release/packages/kestrune_<version>_<arch>.deb
#                              and kestrune-<version>-1.<arch>.rpm
# then runs lintian on the .deb (an error fails the script).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KES_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune kestrune_desktop kes_package_files -j "$jobs"
rm -rf build-release/packages
(cd build-release && cpack -G "DEB;RPM" >/dev/null)
deb=$(ls build-release/packages/kestrune_*.deb)
rpm=$(ls build-release/packages/kestrune-*.rpm)
echo "package: $deb" >&2
echo "package: $rpm" >&2
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb"
fi
