#!/usr/bin/env bash
# The install sets, checked without installing or removing anything: the package lists that
# scripts/install-deps prints, and what `make build` asks of the package manager, with apt-get,
# dpkg-query and sudo replaced by stubs on PATH (and cmake, so that nothing is built).
#   usage: tests/setup/run.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=$root/scripts/install-deps
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The cases set these themselves; a caller's SKIP_DEPS=1 or an outer make's flags must not leak in.
unset SKIP_DEPS QUORVANE_BENCH POLICY_RC_D MAKEFLAGS MFLAGS MAKELEVEL

# shellcheck source=../support/check.sh
. "$root/tests/support/check.sh"

# Stubs: every call is recorded in $scratch/calls as "name args". The package tools fail
# loudly unless a case says how they answer (DPKG_ANSWER: installed or missing).
stubs=$scratch/stubs
mkdir -p "$stubs"
for tool in apt-get apt aptitude dpkg dpkg-query; do
    cat >"$stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$scratch/calls"
case "$tool:\${DPKG_ANSWER:-}" in
dpkg-query:installed) printf 'install ok installed' ;;
dpkg-query:missing) exit 1 ;;
apt-get:installed|apt-get:missing)
    echo "Reading package lists... (stub)"
    # The policy that keeps services from starting is in place while packages install.
    if [ "\$1" = install ]; then
        "\$POLICY_RC_D" nginx start
        echo "policy-rc.d answered \$?" >>"$scratch/calls"
    fi
    ;;
*) echo "STUB: $tool must not run here (\$*)" >&2; exit 97 ;;
esac
STUB
done
cat >"$stubs/sudo" <<STUB
#!/bin/sh
echo "sudo \$*" >>"$scratch/calls"
exec "\$@"
STUB
cat >"$stubs/cmake" <<STUB
#!/bin/sh
echo "cmake \$*" >>"$scratch/calls"
STUB
chmod +x "$stubs"/*

# Runs `make build` in the repository with the stubs first on PATH; its output in $scratch/out.
makeBuild() {
    rm -f "$scratch/calls"
    touch "$scratch/calls"
    env PATH="$stubs:$PATH" POLICY_RC_D="$scratch/policy-rc.d" "$@" \
        make -s -C "$root" build >"$scratch/out" 2>&1
}
packageCalls() { grep -E '^(apt-get|apt|aptitude|dpkg|dpkg-query|sudo) ' "$scratch/calls"; }

buildSet=$("$deps" --print build)
testSet=$("$deps" --print test)
benchSet=$("$deps" --print bench)
demoSet=$("$deps" --print demo)

build_set_is_lean() {
    local unwanted
    unwanted=$(grep -E '^(chromium.*|firefox.*|nodejs|npm|nginx.*|h2o|wrk|prometheus.*|goaccess|.*-doc)$' \
        <<<"$buildSet")
    [ -z "$unwanted" ] || { echo "# the build set names: $unwanted"; return 1; }
}
check "the build set names no browser, node, web server or documentation package" build_set_is_lean

no_documentation() {
    ! grep -E -- '-doc$' <<<"$testSet"$'\n'"$benchSet"$'\n'"$demoSet"
}
check "no set names a documentation package" no_documentation

includes() { # superset subset
    [ -z "$(comm -13 <(sort -u <<<"$1") <(sort -u <<<"$2"))" ]
}
sets_grow() {
    includes "$demoSet" "$buildSet" && includes "$testSet" "$demoSet" &&
        includes "$benchSet" "$demoSet" &&
        grep -qx chromium <<<"$testSet" && grep -qx nginx <<<"$testSet" &&
        grep -qx wrk <<<"$benchSet" && ! grep -qx chromium <<<"$benchSet"
}
check "demo, test and bench each hold the build set and their own tools" sets_grow

unknown_set() {
    "$deps" --print everything >/dev/null 2>&1
    [ $? -eq 2 ]
}
check "an unknown set is a usage error" unknown_set

skip_runs_no_package_manager() {
    makeBuild SKIP_DEPS=1 || { cat "$scratch/out"; return 1; }
    [ -z "$(packageCalls)" ] || { packageCalls; return 1; }
    grep -q '^cmake --build build' "$scratch/calls"
}
check "SKIP_DEPS=1 make build runs no package manager and still builds" skip_runs_no_package_manager

complete_is_quiet() {
    makeBuild DPKG_ANSWER=installed || { cat "$scratch/out"; return 1; }
    local asked
    asked=$(sed -n 's/^dpkg-query -W -f=${Status} //p' "$scratch/calls")
    [ "$asked" = "$buildSet" ] || { echo "# asked about: $asked"; return 1; }
    ! grep -qE '^(apt-get|sudo) ' "$scratch/calls" && [ ! -s "$scratch/out" ]
}
check "make build asks only about the build set, and says nothing when it is complete" \
    complete_is_quiet

installs_build_set_without_services() {
    rm -f "$scratch/policy-rc.d"
    makeBuild DPKG_ANSWER=missing || { cat "$scratch/out"; return 1; }
    local installed
    installed=$(sed -n 's/^apt-get install -y --no-install-recommends //p' "$scratch/calls" | tr ' ' '\n')
    [ "$installed" = "$buildSet" ] || { echo "# installed: $installed"; return 1; }
    grep -qx 'policy-rc.d answered 101' "$scratch/calls" || { cat "$scratch/calls"; return 1; }
    [ ! -e "$scratch/policy-rc.d" ] || { echo "# the temporary policy-rc.d was left behind"; return 1; }
    # apt's own progress reaches the terminal.
    grep -q '^Reading package lists... (stub)' "$scratch/out"
}
check "make build installs the missing build packages, with apt's output and no service starts" \
    installs_build_set_without_services

keeps_existing_policy() {
    printf '#!/bin/sh\n# the machine'"'"'s own\nexit 101\n' >"$scratch/policy-rc.d"
    chmod 755 "$scratch/policy-rc.d"
    cp "$scratch/policy-rc.d" "$scratch/policy-rc.d.orig"
    makeBuild DPKG_ANSWER=missing || { cat "$scratch/out"; return 1; }
    cmp -s "$scratch/policy-rc.d" "$scratch/policy-rc.d.orig"
}
check "a policy-rc.d the machine already has is left as it is" keeps_existing_policy

without_apt() {
    local bare=$scratch/bare
    mkdir -p "$bare"
    for tool in bash awk grep id; do
        ln -sf "$(command -v "$tool")" "$bare/$tool"
    done
    local status=0
    PATH=$bare "$deps" test >"$scratch/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q 'SKIP_DEPS=1' "$scratch/out" && grep -qw chromium "$scratch/out" ||
        { cat "$scratch/out"; return 1; }
}
check "without apt-get the script names the packages and how to skip, and fails" without_apt

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
