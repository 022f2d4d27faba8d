#!/bin/sh
# The package's maintainer scripts, run in the sandbox (its own /run, with
# /run/systemd/system as on a host that runs systemd) against stand-ins for
# deb-systemd-helper, deb-systemd-invoke, systemctl and adduser that only
# note how they were called: what each script does to each unit on install,
# upgrade, removal and purge.
set -eu
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" /run/systemd/system
for tool in deb-systemd-helper deb-systemd-invoke systemctl adduser; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
# The stand-ins answer as on a host where vostrel-web was never enabled,
# and was installed by the package; getent as on one without the package's
# accounts, whatever this host's own database holds.
printf '#!/bin/sh\nexit 2\n' >"$work/bin/getent"
chmod +x "$work/bin/getent"
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s/calls"\ncase "$*" in *was-enabled*vostrel-web*) exit 1;; esac\n' \
    "$work" >"$work/bin/deb-systemd-helper"
export PATH="$work/bin:$PATH"

failed=0
# run SCRIPT ARGS... then EXPECTED (a line that must be among the calls),
# and !UNEXPECTED (a pattern that must not be).
check() {
    what=$1
    shift
    for want in "$@"; do
        case $want in
        !*) if grep -q -- "${want#!}" "$work/calls"; then
                echo "FAIL $what: called ${want#!}:"; cat "$work/calls"; failed=1
            fi ;;
        *) if ! grep -qx -- "$want" "$work/calls"; then
                echo "FAIL $what: never called $want:"; cat "$work/calls"; failed=1
            fi ;;
        esac
    done
    : >"$work/calls"
}
: >"$work/calls"

sh "$scripts/postinst" configure
check "install" "deb-systemd-helper enable vostreld.service" "deb-systemd-invoke start vostreld.service" \
    "deb-systemd-helper update-state vostrel-web.service" "deb-systemd-helper update-state vostrel-web.socket" \
    '!enable vostrel-web' '!start vostrel-web' \
    '!restart vostrel-web' "adduser --system --group --no-create-home --home /nonexistent --quiet vostrel-web" \
    "adduser --system --group --no-create-home --home /nonexistent --quiet vostrel-screen"

sh "$scripts/postinst" configure 0.9
check "upgrade" "deb-systemd-invoke restart vostreld.service" "deb-systemd-invoke try-restart vostrel-web.socket vostrel-web.service" \
    '!enable vostrel-web' '!invoke start vostrel-web'

sh "$scripts/prerm" upgrade 1.0
check "prerm of an upgrade" '!stop'

sh "$scripts/prerm" remove
check "removal" "deb-systemd-invoke stop vostrel-web.socket vostrel-web.service vostreld.service"

# postrm acts only where the real deb-systemd-helper is (it may run after
# init-system-helpers has gone).
if [ -x /usr/bin/deb-systemd-helper ]; then
    # The sandbox's daemon has its socket there (a file stands in without one).
    [ -e /var/run/vostrel.socket ] || : >/var/run/vostrel.socket
    sh "$scripts/postrm" remove
    check "postrm of the removal" "deb-systemd-helper mask vostreld.service vostrel-web.service vostrel-web.socket"
    if [ -e /var/run/vostrel.socket ]; then
        echo "FAIL postrm of the removal: /var/run/vostrel.socket is left"; failed=1
    fi

    sh "$scripts/postrm" purge
    check "purge" "deb-systemd-helper purge vostreld.service vostrel-web.service vostrel-web.socket" \
        "deb-systemd-helper unmask vostreld.service vostrel-web.service vostrel-web.socket"
else
    echo "no /usr/bin/deb-systemd-helper here: postrm not checked"
fi

[ "$failed" = 0 ] && echo "the maintainer scripts handle both units"
exit "$failed"
