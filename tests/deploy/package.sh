#!/usr/bin/env bash
# The Debian package: built by scripts/make-deb (lintian-clean), then installed, upgraded,
# removed and purged in a scratch root (dpkg --root, maintainer scripts run with DPKG_ROOT),
# its units checked by systemd-analyze verify, the installed server started from the scratch
# root, and a release layout with a switched "current" link served from the right release.
#   usage: tests/deploy/package.sh OUT_DIR
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: $0 OUT_DIR}
scratch=$(mktemp -d)
# Servers write their pid to $scratch/NAME.pid (they start inside command substitutions).
cleanup() {
    local f
    for f in "$scratch"/*.pid; do
        [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=../support/check.sh
. "$root/tests/support/check.sh"

if ! JOBS=${JOBS:-4} "$root/scripts/make-deb" "$out" >"$scratch/make-deb.log" 2>&1; then
    tail -n 40 "$scratch/make-deb.log"
    echo "0 passed, 1 failed"
    exit 1
fi
version=$(sed -n '1s/^quorvane (\([^)]*\)).*/\1/p' "$root/debian/changelog")
deb=$(ls "$out"/quorvane_"$version"_*.deb)
echo "# built and lintian-clean: $deb"

contents() {
    local listing missing=0 f
    listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
    for f in ./usr/sbin/quorvane ./usr/share/quorvane/dist/index.html ./usr/share/quorvane/dist/app.js \
        ./lib/systemd/system/quorvane.service ./lib/systemd/system/quorvane@.service \
        ./etc/default/quorvane ./etc/logrotate.d/quorvane ./usr/lib/sysusers.d/quorvane.conf \
        ./usr/share/man/man8/quorvane.8.gz; do
        grep -qxF "$f" <<<"$listing" || { echo "# missing: $f"; missing=1; }
    done
    # The libraries the binary links, found by dpkg-shlibdeps, not written by hand.
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "# Depends: $depends"
    for lib in libc6 libssl3 libnghttp2-14 libc-ares2; do
        grep -q "\\b$lib (" <<<"$depends" || { echo "# no dependency on $lib"; missing=1; }
    done
    [ "$(dpkg-deb -I "$deb" conffiles)" = \
        "$(printf '/etc/default/quorvane\n/etc/logrotate.d/quorvane')" ] || { echo "# conffiles differ"; missing=1; }
    return $missing
}
check "the package holds the binary, the front end, the units, the user, its settings and log rotation" contents

# A scratch root: an empty dpkg database, the maintainer scripts run outside a chroot with
# DPKG_ROOT set (as debhelper's snippets and deb-systemd-helper expect). systemctl and
# deb-systemd-invoke are stubs, so nothing reaches a running systemd of this machine.
sr=$scratch/root
mkdir -p "$sr/var/lib/dpkg/updates" "$sr/var/lib/dpkg/info" "$sr/var/log" "$scratch/stubs"
touch "$sr/var/lib/dpkg/status"
for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/stubs.log" >"$scratch/stubs/$tool"
    chmod 755 "$scratch/stubs/$tool"
done
# The scratch root has no libraries registered, so dependencies are not checked there (the
# test above reads them); not-root lets a developer's unprivileged run go through.
dpkgRoot() {
    PATH="$scratch/stubs:$PATH" dpkg --root="$sr" --log="$scratch/dpkg.log" --force-script-chrootless \
        --force-depends --force-not-root --force-confold "$@" >>"$scratch/dpkg.out" 2>&1
}
status() {
    dpkg --root="$sr" -s quorvane 2>/dev/null | sed -n 's/^\(Status\|Version\): //p' | paste -sd' '
}

install() {
    dpkgRoot -i "$deb" || { tail -n 20 "$scratch/dpkg.out"; return 1; }
    [ "$(status)" = "install ok installed $version" ] || return 1
    grep -q '^quorvane:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$' "$sr/etc/passwd" || { echo "# no system user"; return 1; }
    local uid
    uid=$(awk -F: '$1 == "quorvane" {print $3}' "$sr/etc/passwd")
    [ "$uid" -lt 1000 ] || { echo "# uid $uid is not a system id"; return 1; }
    [ -L "$sr/etc/systemd/system/multi-user.target.wants/quorvane.service" ] || { echo "# not enabled"; return 1; }
    # The template is enabled per instance by the operator, never by the package.
    ! ls "$sr"/etc/systemd/system/*/quorvane@* >/dev/null 2>&1
}
check "installs into a scratch root: the system user made, quorvane.service enabled" install

units() {
    command -v systemd-analyze >/dev/null || { echo "# systemd-analyze missing: units not checked"; return 0; }
    grep -qx 'WorkingDirectory=/usr/share/quorvane' "$sr/lib/systemd/system/quorvane.service" &&
        grep -qx 'ExecStart=/usr/sbin/quorvane' "$sr/lib/systemd/system/quorvane.service" &&
        grep -qx 'EnvironmentFile=/etc/default/quorvane' "$sr/lib/systemd/system/quorvane@.service" &&
        grep -qx 'User=quorvane' "$sr/lib/systemd/system/quorvane.service" || return 1
    # verify checks the paths a unit names on this machine, so they are pointed into the
    # scratch root; the template is checked through an instance of it.
    local unit out status=0
    mkdir -p "$scratch/units"
    for unit in quorvane.service quorvane@.service; do
        sed -e "s|^ExecStart=/usr/sbin/|ExecStart=$sr/usr/sbin/|" \
            -e "s|^WorkingDirectory=/|WorkingDirectory=$sr/|" -e "s|^EnvironmentFile=\(-\?\)/|EnvironmentFile=\1$sr/|" \
            "$sr/lib/systemd/system/$unit" >"$scratch/units/$unit"
    done
    for unit in quorvane.service quorvane@8101.service; do
        out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$scratch/units/$unit" 2>&1 |
            grep -v -e 'Failed to connect' -e 'System has not been booted' -e 'bus' -e '^$')
        [ -z "$out" ] || { echo "$out"; status=1; }
    done
    return $status
}
check "the installed units pass systemd-analyze verify" units

# Starts a server in DIR as the unit does (working directory, then the binary) and prints its
# admin port.
serve() {
    local name=$1 dir=$2 binary=$3
    (
        cd "$dir" && exec env PORT=0 ADMIN_ADDRESS=127.0.0.1:0 NO_COLOR=1 UPSTREAM_BASE_URL=https://127.0.0.1:9 \
            sh -c 'echo $$ >"$0"; exec "$@"' "$scratch/$name.pid" "$binary" \
            >"$scratch/$name.out" 2>"$scratch/$name.err"
    ) </dev/null >/dev/null 2>&1 &
    local _
    for _ in $(seq 100); do
        if grep -q 'metrics on http://' "$scratch/$name.err" 2>/dev/null; then
            grep -Eo 'metrics on http://127\.0\.0\.1:[0-9]+' "$scratch/$name.err" | grep -Eo '[0-9]+$'
            return 0
        fi
        sleep 0.1
    done
    cat "$scratch/$name.err" >&2
    return 1
}
publicPort() {
    grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$scratch/$1.out" | head -n1 | grep -Eo '[0-9]+$'
}
stopServer() {
    local pid
    pid=$(cat "$scratch/$1.pid")
    kill "$pid" && while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f "$scratch/$1.pid"
}

installed_server() {
    local admin
    admin=$(serve installed "$sr/usr/share/quorvane" "$sr/usr/sbin/quorvane") || return 1
    [ "$(curl -s "http://127.0.0.1:$admin/healthz")" = ok ] || return 1
    curl -fs "http://127.0.0.1:$(publicPort installed)/app.js" | cmp -s - "$root/dist/app.js" || return 1
    stopServer installed
}
check "the installed server serves its page and files from /usr/share/quorvane" installed_server

# releases/a and releases/b, each with the binary and its dist/ (b marked by one more file),
# "current" linked to a, then switched to b as a deploy does (a new link renamed over the old).
release_layout() {
    local srv=$scratch/srv r admin
    for r in a b; do
        mkdir -p "$srv/releases/$r"
        cp "$sr/usr/sbin/quorvane" "$srv/releases/$r/"
        cp -r "$sr/usr/share/quorvane/dist" "$srv/releases/$r/"
    done
    echo b >"$srv/releases/b/dist/release.txt"
    ln -s releases/a "$srv/current"
    admin=$(serve release-a "$srv/current" "$srv/current/quorvane") || return 1
    [ "$(curl -s "http://127.0.0.1:$admin/healthz")" = ok ] || return 1
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$(publicPort release-a)/release.txt")" = 404 ] || return 1
    ln -s releases/b "$srv/current.new" && mv -T "$srv/current.new" "$srv/current"
    # The running server stays in the release it started in.
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$(publicPort release-a)/release.txt")" = 404 ] || return 1
    stopServer release-a
    admin=$(serve release-b "$srv/current" "$srv/current/quorvane") || return 1
    [ "$(curl -s "http://127.0.0.1:$admin/healthz")" = ok ] || return 1
    [ "$(curl -s "http://127.0.0.1:$(publicPort release-b)/release.txt")" = b ] || return 1
    stopServer release-b
}
check "a release layout: the working directory through a switched current link serves that release" release_layout

# The same package as the next version, made by repacking (the upgrade path, not the build,
# is under test here). The operator's edit to /etc/default/quorvane survives it.
upgrade() {
    local next=$scratch/next
    dpkg-deb -R "$deb" "$next" || return 1
    sed -i "s/^Version: .*/Version: $version+1/" "$next/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$next" "$scratch/next.deb" >/dev/null || return 1
    echo 'DRAIN_SECONDS=5' >>"$sr/etc/default/quorvane"
    dpkgRoot -i "$scratch/next.deb" || { tail -n 20 "$scratch/dpkg.out"; return 1; }
    [ "$(status)" = "install ok installed $version+1" ] || return 1
    grep -qx 'DRAIN_SECONDS=5' "$sr/etc/default/quorvane" || { echo "# the local edit was lost"; return 1; }
    [ "$(grep -c '^quorvane:' "$sr/etc/passwd")" = 1 ] &&
        [ -L "$sr/etc/systemd/system/multi-user.target.wants/quorvane.service" ]
}
check "upgrades in place: the local settings kept, one user, still enabled" upgrade

remove_and_purge() {
    mkdir -p "$sr/var/log/quorvane" && echo line >"$sr/var/log/quorvane/access.log"
    dpkgRoot -r quorvane || { tail -n 20 "$scratch/dpkg.out"; return 1; }
    [ ! -e "$sr/usr/sbin/quorvane" ] && [ ! -e "$sr/usr/share/quorvane" ] &&
        [ ! -e "$sr/lib/systemd/system/quorvane.service" ] || { echo "# files left after remove"; return 1; }
    [ -f "$sr/etc/default/quorvane" ] || { echo "# settings removed before purge"; return 1; }
    dpkgRoot -P quorvane || { tail -n 20 "$scratch/dpkg.out"; return 1; }
    [ ! -e "$sr/etc/default/quorvane" ] && [ ! -e "$sr/etc/logrotate.d/quorvane" ] || { echo "# conffiles left"; return 1; }
    [ ! -e "$sr/var/log/quorvane" ] || { echo "# logs left after purge"; return 1; }
    ! ls "$sr"/etc/systemd/system/*/quorvane* >/dev/null 2>&1 || { echo "# unit links left"; return 1; }
    [ -z "$(dpkg --root="$sr" -l quorvane 2>/dev/null | grep '^[a-z][a-z] ')" ]
}
check "remove keeps the settings, purge takes them, the logs and the unit links" remove_and_purge

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
