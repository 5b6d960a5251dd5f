#!/usr/bin/env bash
# Runs every test: installs what the tests need, checks layering, format and
# lint, builds the normal and the sanitizer builds, and runs their test
# suites against a private Secret Service on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-includes.sh
bash scripts/check-format.sh

jobs=$(nproc)

cmake --preset default >/dev/null
KES_TIDY_ALL=1 bash scripts/check-tidy.sh
cmake --build --preset default -j "$jobs"
# The window tests leave a picture of the real window here (a CI artefact).
mkdir -p build/artifacts
KES_SCREENSHOT_DIR=$PWD/build/artifacts bash scripts/with-secret-service.sh ctest --preset default
echo "test.sh: normal build and tests done at ${SECONDS}s"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
bash scripts/with-secret-service.sh ctest --preset asan
echo "test.sh: sanitizer build and tests done at ${SECONDS}s"

# Thread checking (clang 19) for the gateway, core and end-to-end tests:
# the parts where threads meet. The window tests are left out there: GTK,
# WebKit and JavaScriptCore are not instrumented, and their threads meet
# through atomics the checker cannot see.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
bash scripts/with-secret-service.sh ctest --preset tsan
echo "test.sh: thread-checking build and tests done at ${SECONDS}s"

# Every parser that reads outside input under libFuzzer (clang 19, ASan +
# UBSan), about a minute in all.
bash scripts/fuzz.sh
echo "test.sh: fuzzing done at ${SECONDS}s"

# The packages on a clean system: the .deb and .rpm from the release preset
# (lintian), the .deb installed with apt on a fresh Debian 12 root that then
# governs a client's server end to end. Skips, saying why, where no clean
# root can be made (not root, no namespaces).
KES_JOBS=$jobs bash scripts/package-test.sh
echo "test.sh: package test done at ${SECONDS}s"
