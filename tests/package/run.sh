#!/usr/bin/env bash
# The Debian package as a user meets it: unpacked into a scratch root, its
# programs run, its example port file read and its bash completion loaded;
# and where this runs as root on a machine without solkav installed,
# installed for real with dpkg -i, run from /usr/bin, found by
# bash-completion's loader, its service's user made and its units left
# disabled, the unit's ExecStart run as that user, then purged, with
# nothing of it left behind (the user neither). The hold's units pass
# systemd-analyze verify, unpacked and installed.
#
#   tests/package/run.sh DEB
set -euo pipefail

deb=${1:?usage: tests/package/run.sh DEB}
[ -f "$deb" ] || { echo "package test: $deb: no such file" >&2; exit 2; }
version=$(dpkg-deb -f "$deb" Version)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solkav-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail()
{
    echo "package test: FAILED: $*" >&2
    failures=$((failures + 1))
}

# expect WHAT WANTED COMMAND...: the command's standard output and status 0.
expect()
{
    local what=$1 wanted=$2 got
    shift 2
    if ! got=$(timeout 20 "$@" 2>&1); then
        fail "$what: exit status $? (output: $got)"
    elif [ "$got" != "$wanted" ]; then
        fail "$what: got $(printf '%q' "$got"), wanted $(printf '%q' "$wanted")"
    else
        echo "ok: $what"
    fi
}

# The programs under ROOT (WHERE, in the messages): --version, comdrv's
# table, the completion of a two-entry table. With LOADER=loader
# bash-completion has to find the script, else it is sourced.
check_programs()
{
    local root=$1 where=$2 loader=$3 bin=$1/usr/bin load
    expect "$where: solkav --version" "solkav $version" "$bin/solkav" --version
    expect "$where: comdrv --version" "comdrv (solkav $version)" "$bin/comdrv" --version
    expect "$where: comdrv lists a loopback table" "COMDRV=loop
PORT  STATE    SETTINGS  ENTRY
0     present  -         loop
                         loopback plug: every byte sent comes back" env COMDRV=loop "$bin/comdrv"
    check_example "$root" "$where"
    check_harness_examples "$root" "$where"
    if [ "$loader" = loader ]; then
        load='source /usr/share/bash-completion/bash_completion && __load_completion solkav'
    else
        load="source $root/usr/share/bash-completion/completions/solkav"
    fi
    expect "$where: solkav <TAB> offers the ports" "complete -o nosort -F _solkav solkav
0 1" env -i PATH="$bin:/usr/bin:/bin" COMDRV="loop /dev/ttyUSB97" bash --norc --noprofile -c \
        "$load && complete -p solkav && COMP_WORDS=(solkav '') COMP_CWORD=1 COMP_TYPE=9 && _solkav solkav '' solkav && echo \${COMPREPLY[*]}"
}

# The example port file under ROOT (WHERE, in the messages), copied as a
# user would to ~/.config/comdrv/ports: as it comes (all commented, so no
# entry), and with the # taken off its entries, which comdrv must read,
# names and all.
check_example()
{
    local root=$1 where=$2 example=$1/usr/share/doc/solkav/examples/ports
    local home=$scratch/home-$2 names
    if [ ! -f "$example" ]; then
        fail "$where: no $example"
        return
    fi
    mkdir -p "$home/.config/comdrv"
    local run=(env -i PATH=/usr/bin:/bin HOME="$home" SOLKAV_SYSTEM_PORTS="$scratch/no-system-ports"
        "$root/usr/bin/comdrv")
    cp "$example" "$home/.config/comdrv/ports"
    expect "$where: the example as it comes has no entry" "COMDRV is not set: the ports of ~/.config/comdrv/ports
no serial ports: ~/.config/comdrv/ports has no entry" "${run[@]}"
    sed -n 's/^#\([a-z0-9]* = \)/\1/p' "$example" >"$home/.config/comdrv/ports"
    if ! names=$(timeout 20 "${run[@]}" 2>&1 | awk 'NR > 2 && /^[0-9]/ { printf "%s%s", s, $2; s = " " }'); then
        fail "$where: comdrv over the example's entries failed"
    elif [ "$names" != "rpi3 console rack1 plc plug" ]; then
        fail "$where: the example's entries: got names $(printf '%q' "$names")"
    else
        echo "ok: $where: the example's entries are read with their names"
    fi
}

# The harnesses' examples under ROOT (WHERE, in the messages): each there,
# the scripts executable as they are and read by sh without a fault.
check_harness_examples()
{
    local root=$1 where=$2 dir=$1/usr/share/doc/solkav/examples f
    for f in README.md yocto-serialcontrol.conf twister-device-serial-pty lava-connect microcom; do
        [ -f "$dir/$f" ] || fail "$where: no $dir/$f"
    done
    for f in twister-device-serial-pty lava-connect microcom; do
        if [ ! -x "$dir/$f" ]; then
            fail "$where: $dir/$f is not executable"
        elif ! sh -n "$dir/$f"; then
            fail "$where: sh cannot read $dir/$f"
        fi
    done
    if ! grep -q '^TEST_SERIALCONTROL_CMD = "comdrv 3 attach"' "$dir/yocto-serialcontrol.conf" 2>/dev/null; then
        fail "$where: yocto-serialcontrol.conf has no TEST_SERIALCONTROL_CMD"
    else
        echo "ok: $where: the harnesses' examples are there, the scripts executable"
    fi
}

# The unit files under ROOT (WHERE, in the messages): the system unit as
# the service needs it, both verified by systemd-analyze (its warnings are
# failures too). Unpacked, their ExecStart is pointed at ROOT's comdrv.
unit_keys='User=comdrv
Group=dialout
RuntimeDirectory=comdrv
RuntimeDirectoryMode=0750
LogsDirectory=comdrv'

check_units()
{
    local root=$1 where=$2 system user dir out
    system=$(ls "$root"/lib/systemd/system/comdrv-hold.service "$root"/usr/lib/systemd/system/comdrv-hold.service 2>/dev/null | head -n 1 || true)
    user=$root/usr/lib/systemd/user/comdrv-hold.service
    if [ -z "$system" ] || [ ! -f "$user" ]; then
        fail "$where: the units are not there (system: ${system:-none}, user: $user)"
        return
    fi
    expect "$where: the system unit's user, group and directories" "$unit_keys" \
        grep -E '^(User|Group|RuntimeDirectory|RuntimeDirectoryMode|LogsDirectory)=' "$system"
    if [ -n "$root" ]; then
        dir=$scratch/units-$where
        mkdir -p "$dir/system" "$dir/user"
        sed "s|/usr/bin/comdrv|$root/usr/bin/comdrv|" "$system" >"$dir/system/comdrv-hold.service"
        sed "s|/usr/bin/comdrv|$root/usr/bin/comdrv|" "$user" >"$dir/user/comdrv-hold.service"
        system=$dir/system/comdrv-hold.service
        user=$dir/user/comdrv-hold.service
    fi
    if ! command -v systemd-analyze >/dev/null; then
        fail "$where: no systemd-analyze to verify the units (scripts/deps package)"
        return
    fi
    mkdir -p "$scratch/xdg"
    chmod 700 "$scratch/xdg"
    expect "$where: systemd-analyze verify passes the system unit" "" \
        systemd-analyze verify --man=no "$system"
    expect "$where: systemd-analyze verify passes the user unit" "" \
        env XDG_RUNTIME_DIR="$scratch/xdg" systemd-analyze --user verify --man=no "$user"
}

# The installed system unit's ExecStart as its manager runs it: as its user
# and group, RUNTIME_DIRECTORY made as the unit says, over a port file with a
# loopback plug; its socket there is the user's and open to the group, root
# finds it among the sessions, and SIGTERM ends it with status 0.
check_service_run()
{
    local unit svc exec pid sock i status
    unit=$(ls /lib/systemd/system/comdrv-hold.service /usr/lib/systemd/system/comdrv-hold.service 2>/dev/null | head -n 1 || true)
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    svc=$scratch/service
    mkdir -p "$svc/run/comdrv" "$svc/lock"
    chmod 755 "$scratch" "$svc" "$svc/run"
    chmod 1777 "$svc/lock"
    chown comdrv:dialout "$svc/run/comdrv"
    chmod 0750 "$svc/run/comdrv"
    printf 'line = loop\n' >"$svc/ports"
    chmod 644 "$svc/ports"
    # shellcheck disable=SC2086 # ExecStart's words
    setpriv --reuid=comdrv --regid=dialout --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent \
        RUNTIME_DIRECTORY="$svc/run/comdrv" SOLKAV_SYSTEM_PORTS="$svc/ports" SOLKAV_LOCK_DIR="$svc/lock" \
        timeout 30 $exec 2>"$svc/err" &
    pid=$!
    sock=$svc/run/comdrv/loop-0
    for i in $(seq 100); do
        [ -S "$sock" ] && break
        sleep 0.1
    done
    expect "installed: the service's socket is its user's, open to its group" "comdrv dialout 660" \
        stat -c '%U %G %a' "$sock"
    if env -i PATH=/usr/bin:/bin SOLKAV_SERVICE_DIR="$svc/run/comdrv" SOLKAV_LOCK_DIR="$svc/lock" \
        timeout 20 comdrv sessions 2>&1 | grep -q "(the service's hold, $svc/run/comdrv)"; then
        echo "ok: installed: comdrv sessions finds the service's hold"
    else
        fail "installed: comdrv sessions does not list the service's hold"
    fi
    kill -TERM "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "installed: the service's ExecStart ended with $status: $(cat "$svc/err")"
}

if dpkg-deb -c "$deb" | grep -q ' \./etc/'; then
    fail "the package installs files in /etc: $(dpkg-deb -c "$deb" | grep ' \./etc/')"
fi

dpkg -x "$deb" "$scratch/root"
check_programs "$scratch/root" unpacked source
check_units "$scratch/root" unpacked

if [ "$(id -u)" != 0 ]; then
    echo "package test: not root, so the package was not installed for real"
elif status=$(dpkg-query -W -f '${db:Status-Status}' solkav 2>/dev/null) &&
    [ "$status" != not-installed ]; then
    echo "package test: solkav is installed on this machine already; not installing it for real"
else
    dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | sed 's|/$||' | grep -v '^$' >"$scratch/contents"
    if ! DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$scratch/dpkg.log" 2>&1; then
        cat "$scratch/dpkg.log" >&2
        fail "dpkg -i $deb"
    else
        check_programs "" installed loader
        expect "installed: man finds solkav(1)" "/usr/share/man/man1/solkav.1.gz" man -w solkav
        check_units "" installed
        expect "installed: the service's user is a system user with no home" "/nonexistent" \
            sh -c 'getent passwd comdrv | awk -F: "\$3 < 1000 { print \$6 }"'
        enabled=$(ls /etc/systemd/system/*/comdrv-hold.service /etc/systemd/user/*/comdrv-hold.service 2>/dev/null || true)
        if [ -z "$enabled" ]; then echo "ok: installed: the units are not enabled"; else fail "installed: enabled: $enabled"; fi
        check_service_run
        DEBIAN_FRONTEND=noninteractive dpkg --purge solkav </dev/null >>"$scratch/dpkg.log" 2>&1 ||
            fail "dpkg --purge solkav: $(tail -n 5 "$scratch/dpkg.log")"
        # Left behind: the package's files, and directories of its own
        # (shared ones such as /usr/bin stay, and must).
        left=$(while read -r path; do
            if [ -f "$path" ] || { [ -L "$path" ] && [ ! -d "$path" ]; }; then echo "$path"; fi
            case $path in /usr/share/doc/solkav) [ ! -e "$path" ] || echo "$path" ;; esac
        done <"$scratch/contents")
        if [ -z "$left" ]; then echo "ok: purged, nothing left"; else fail "left after purge: $left"; fi
        if getent passwd comdrv >/dev/null; then fail "the service's user comdrv is left after the purge"; else echo "ok: purged, the service's user is gone"; fi
        status=$(dpkg-query -W -f '${db:Status-Status}' solkav 2>/dev/null || true)
        case $status in
        '' | not-installed) ;;
        *) fail "dpkg has solkav as $status after the purge" ;;
        esac
    fi
fi

if [ $failures -gt 0 ]; then
    echo "package test: $failures check(s) failed" >&2
    exit 1
fi
echo "package test: $deb passed"
