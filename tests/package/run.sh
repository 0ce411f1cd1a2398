#!/usr/bin/env bash
# The Debian package as a user meets it: unpacked into a scratch root, its
# programs run, its example port file read and its bash completion loaded;
# and where this runs as root on a machine without solkav installed,
# installed for real with dpkg -i, run from /usr/bin, found by
# bash-completion's loader, then purged, with nothing of it left behind.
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

if dpkg-deb -c "$deb" | grep -q ' \./etc/'; then
    fail "the package installs files in /etc: $(dpkg-deb -c "$deb" | grep ' \./etc/')"
fi

dpkg -x "$deb" "$scratch/root"
check_programs "$scratch/root" unpacked source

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
        DEBIAN_FRONTEND=noninteractive dpkg --purge solkav </dev/null >>"$scratch/dpkg.log" 2>&1 ||
            fail "dpkg --purge solkav: $(tail -n 5 "$scratch/dpkg.log")"
        # Left behind: the package's files, and directories of its own
        # (shared ones such as /usr/bin stay, and must).
        left=$(while read -r path; do
            if [ -f "$path" ] || [ -L "$path" ]; then echo "$path"; fi
            case $path in /usr/share/doc/solkav) [ ! -e "$path" ] || echo "$path" ;; esac
        done <"$scratch/contents")
        if [ -z "$left" ]; then echo "ok: purged, nothing left"; else fail "left after purge: $left"; fi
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
