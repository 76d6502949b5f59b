#!/bin/sh
# Checks deploy/systemd/qimo-api.service with systemd-analyze verify, the built binary standing in
# for the installed path, and the few settings a safe stop depends on.
# Usage: systemd_unit_test.sh UNIT BINARY
set -eu
unit=$1
binary=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" > "$work/qimo-api.service"
# verify exits 0 on unknown keys and unparsable values, only saying so: any output is a failure.
if ! systemd-analyze verify "$work/qimo-api.service" > "$work/out" 2>&1; then
    cat "$work/out"; echo "FAIL: systemd-analyze verify"; exit 1
fi
if [ -s "$work/out" ]; then
    cat "$work/out"; echo "FAIL: systemd-analyze verify complained"; exit 1
fi

value() { sed -n "s/^$1=//p" "$work/qimo-api.service" | tail -n 1; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(value KillSignal)" = SIGTERM ] || fail "KillSignal is not SIGTERM"
[ "$(value Restart)" = on-failure ] || fail "Restart is not on-failure"
[ -n "$(value EnvironmentFile)" ] || fail "no EnvironmentFile"
# The stop timeout must exceed the drain grace (QIMO_SHUTDOWN_GRACE, 30 s by default).
grace=$(sed -n 's/^QIMO_SHUTDOWN_GRACE=//p' "$(dirname "$unit")/qimo-api.env")
stop=$(value TimeoutStopSec)
[ "$stop" -gt "${grace:-30}" ] || fail "TimeoutStopSec $stop is not above the grace ${grace:-30}"
for family in AF_INET AF_INET6 AF_UNIX; do
    value RestrictAddressFamilies | tr ' ' '\n' | grep -qx "$family" || fail "$family not allowed"
done
for setting in DynamicUser PrivateUsers PrivateMounts NoNewPrivileges PrivateTmp; do
    [ "$(value $setting)" = yes ] || fail "$setting is not yes"
done
[ "$(value ProtectSystem)" = strict ] || fail "ProtectSystem is not strict"
for scope in link-local multicast; do
    value IPAddressDeny | tr ' ' '\n' | grep -qx "$scope" || fail "IPAddressDeny lacks $scope"
done
[ -n "$(value MemoryMax)" ] || fail "no MemoryMax"
[ -n "$(value TasksMax)" ] || fail "no TasksMax"
# Instances sit behind the reverse proxy: the example binds them to loopback.
grep -qx 'QIMO_LISTEN_ADDR=127.0.0.1' "$(dirname "$unit")/qimo-api.env" || fail "the env example does not bind to loopback"
echo "ok: $unit"
