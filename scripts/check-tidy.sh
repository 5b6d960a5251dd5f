#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone checks) on the C++ files changed
# since the merge base with origin/main, or since HEAD~1 when there is none.
# KES_TIDY_BASE=<commit> picks another base; KES_TIDY_ALL=1 checks every
# file (scripts/test.sh does: a clone's merge base is its own head). Headers are checked through a
# source file that includes them. Needs build/compile_commands.json, which
# `cmake --preset default` writes.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang-tidy 14 cannot parse std::expected from libstdc++ 12.
clang_tidy=${CLANG_TIDY:-clang-tidy-19}
if ! command -v "$clang_tidy" >/dev/null 2>&1; then
  echo "tidy: $clang_tidy not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
db=build/compile_commands.json
[[ -f $db ]] || cmake --preset default >/dev/null

base=${KES_TIDY_BASE:-}
# The empty tree: every file counts as changed.
if [[ -n ${KES_TIDY_ALL:-} ]]; then base=$(git hash-object -t tree /dev/null); fi
if [[ -z $base ]]; then
  base=$(git merge-base HEAD origin/main 2>/dev/null || true)
  if [[ -z $base ]]; then base=$(git rev-parse --verify -q HEAD~1 || true); fi
fi
if [[ -z $base ]]; then
  echo "tidy: no base commit to compare with, nothing checked" >&2
  exit 0
fi
mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cc' '*.h' | sort -u)

# Sources the build knows, with paths relative to the top.
top=$PWD
mapfile -t known < <(python3 -c '
import json, os, sys
for e in json.load(open(sys.argv[1])):
    print(os.path.relpath(os.path.join(e["directory"], e["file"]), sys.argv[2]))' "$db" "$top" | sort -u)
declare -A in_db=()
for f in "${known[@]}"; do in_db[$f]=1; done

# A header is checked through its own source file, else through the first
# known source that includes it; only its own findings are reported.
declare -A sources=()
headers=()
for f in "${changed[@]}"; do
  [[ -f $f ]] || continue
  if [[ $f == *.cc ]]; then
    if [[ -n ${in_db[$f]+x} ]]; then sources[$f]=1; else echo "tidy: $f is not in the build, skipped" >&2; fi
    continue
  fi
  headers+=("$f")
  sibling=${f%.h}.cc
  if [[ -n ${in_db[$sibling]+x} ]]; then
    sources[$sibling]=1
    continue
  fi
  user=$(grep -lE "^#include \"([^\"]*/)?$(basename "$f")\"" "${known[@]}" 2>/dev/null | head -n 1 || true)
  if [[ -n $user ]]; then sources[$user]=1; else echo "tidy: no source in the build includes $f, skipped" >&2; fi
done
if ((${#sources[@]} == 0)); then
  echo "tidy: no changed C++ files since ${base:0:12}"
  exit 0
fi

filter='^$'
if ((${#headers[@]})); then
  filter="^$top/($(printf '%s\n' "${headers[@]}" | sed 's/[.[\*^$()+?{|]/\\&/g' | paste -sd '|'))\$"
fi
echo "tidy: checking ${#sources[@]} file(s) changed since ${base:0:12}"
# g++ flags in the database: clang need not know them, nor report the
# standard library's own deprecation warnings.
# clang's count of the warnings it hid in other headers is noise.
if printf '%s\n' "${!sources[@]}" | sort | xargs -P "$(nproc)" -n 1 "$clang_tidy" -p build --quiet \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-deprecated-declarations \
  --header-filter="$filter" 2> >(grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2); then
  echo "tidy: clean"
  exit 0
fi
echo "tidy: findings above (fix them, or see .clang-tidy for the checks left out)" >&2
exit 1
