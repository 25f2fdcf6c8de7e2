#!/usr/bin/env bash
# Builds the patcher and its test builds and runs every test, in stages: the native Linux build
# and its tests, the decoder under ThreadSanitizer (scripts/test-decoder-threads.sh), the
# Windows build (cross-compiled with mingw-w64) and its tests under Wine, the web edition and
# its tests in headless Chromium (scripts/test-web.sh), then the release checks. Each stage is
# named as it starts, and what it prints goes to its log, build/test-logs/<n>-<stage>.log:
# shown are the scripts' own lines ("setup: ...", "test-web: ...") as they come and, once the
# stage has passed, the test runners' closing lines (ctest, pytest, node's test runner); a
# stage that fails shows its whole log. At the end a summary gives each stage's result and
# time, and after a failure the stages that did not run. The exit status is non-zero when a
# stage failed (CI goes by it). Expected time: about 25 minutes on 15 cores, 30 on two.
#
# Reuses: the installed packages and the unpacked source packages in third_party/ (setup.sh
# adds only what is missing), and the build folders build/native and build/windows, which are
# configured again and rebuilt only where their sources changed (delete build/ for a build from
# scratch). Rebuilds from scratch: the release, twice, in build/release-a and build/release-b
# (scripts/release.sh, from the working tree's tracked files), whose SHA256SUMS must agree.
# Set TARVELION_SKIP_RELEASE=1 to leave the release checks out.
#
# Usage: bash scripts/test.sh   (no arguments)
set -euo pipefail
. "$(dirname "$0")/usage.sh"
no_options "$@"
cd "$(dirname "$0")/.."
# Build and test jobs follow the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

setup() {
  scripts/setup.sh windows release web
}

native() {
  # A workflow takes no cache settings: warnings are made errors by configuring first, which
  # the workflow's own configure step keeps.
  cmake --preset native -DTARVELION_WERROR=ON >/dev/null
  cmake --workflow --preset native
}

windows() {
  # The Windows suite makes its test patches with the native build's encoder (built above).
  cmake --preset windows -DTARVELION_WERROR=ON >/dev/null
  if command -v wine >/dev/null || command -v wine64 >/dev/null; then
    cmake --workflow --preset windows
  else
    cmake --build --preset windows
    echo "test: Wine is not installed: the Windows tests were NOT run." >&2
    note "built; Wine is not installed, the tests were NOT run"
  fi
}

release_checks() {
  if [ "${TARVELION_SKIP_RELEASE:-}" = 1 ]; then
    note "left out (TARVELION_SKIP_RELEASE=1)"
    return 0
  fi
  scripts/check-release.sh
}

# The stages in order, one a line: "name|command", the command a function above or a script of
# its own (for instance "web build and browser tests|scripts/test-web.sh"). A stage fails when
# its command does, and the stages after it are not run.
stages=(
  "setup (packages and source packages)|setup"
  "native build and tests|native"
  "decoder under ThreadSanitizer|scripts/test-decoder-threads.sh"
  "Windows build and tests|windows"
  "web build and browser tests|scripts/test-web.sh"
  "release checks|release_checks"
)

# A stage's remark for the summary, in place of plain "passed".
notes=$(mktemp)
trap 'rm -f "$notes"' EXIT
note() { printf '%s' "$*" >"$notes"; }

logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
# The scripts' own lines, shown as they come; and the test runners' closing lines (ctest prefixes
# a test's lines with its number), shown once a stage has passed.
own='^(setup|fetch-sources|test|test-web|check-release): '
closing='^([0-9]+: )?([0-9]+% tests passed|Total Test time|The following tests did not run|[[:space:]]+[0-9]+ - .*\(Skipped\)|SKIPPED \[|(=+ )?[0-9]+ (passed|failed|errors?|skipped|deselected)\b.* in [0-9.]+s|ℹ (tests|pass|fail|cancelled|skipped|todo|duration_ms) )'

duration() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

begun=$(date +%s)
summary=()
failed=""
failed_status=0
number=0
for stage in "${stages[@]}"; do
  name=${stage%%|*}
  command=${stage#*|}
  if [ -n "$failed" ]; then
    summary+=("$(printf '  %-40s %-7s not run' "$name" -)")
    continue
  fi
  number=$((number + 1))
  log=${command##*/}
  log="$logs/$number-${log%.sh}.log"
  printf '\n==== test: %s (log: %s) ====\n' "$name" "$log"
  : >"$notes"
  started=$(date +%s)
  # In a subshell of its own with the same settings, so that a failing command ends the stage,
  # not the summary. (Under `if` or `||`, errexit would be off inside it.)
  set +e
  (
    set -e
    $command
  ) 2>&1 | tee "$log" | grep --line-buffered -E "$own"
  status=${PIPESTATUS[0]}
  set -e
  took=$(duration $(($(date +%s) - started)))
  if [ "$status" -eq 0 ]; then
    grep -E "$closing" "$log" | sed 's/^/  /' || true
    result=$(cat "$notes")
    summary+=("$(printf '  %-40s %-7s %s' "$name" "$took" "${result:-passed}")")
  else
    printf '\n---- test: "%s" failed (exit status %d); its log, %s, whole:\n' "$name" "$status" "$log"
    cat "$log"
    printf -- '---- test: end of %s\n' "$log"
    summary+=("$(printf '  %-40s %-7s FAILED (exit status %d)' "$name" "$took" "$status")")
    failed=$name
    failed_status=$status
  fi
done

printf '\n==== test: summary (%s in all) ====\n' "$(duration $(($(date +%s) - begun)))"
printf '%s\n' "${summary[@]}"
if [ -n "$failed" ]; then
  printf 'test: FAILED in "%s" (its log is printed above, and kept in %s); the stages after it did not run.\n' \
    "$failed" "$logs"
  exit "$failed_status"
fi
printf 'test: every stage passed.\n'

