#!/usr/bin/env bash
# Builds the container image with scripts/image from the built binary, checks what is in it, runs
# it under podman the way this kind of machine allows (runc, the host's network, read-only root,
# no capability, no new privileges, the image's non-root user), has it answer a cheap request and
# /readyz, and stops it: exit 0 within the grace. Leaves the image in podman's store for the
# kube play test, and no container or network interface behind.
# Usage: image_test.sh BINARY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
binary=$1

[ "$(id -u)" -eq 0 ] || skip "building the image needs root (mmdebstrap --mode=root)"
need_tools mmdebstrap umoci skopeo podman runc curl
version="$(sed -n 's/^project(qimo-api VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
image="localhost/qimo-api:$version"
name="qimo-image-test-$$"
work="$(mktemp -d)"
cleanup() {
    podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
interfaces_before="$(network_interfaces)"

# --- the image ---
started=$SECONDS
"$root/scripts/image" --binary "$binary" --oci "$work/oci" | tee "$work/build.out"
echo "image build: $((SECONDS - started)) s"
podman image exists "$image" || fail "$image is not in podman's store"

# What is in it: the layers' file lists, read from the OCI layout.
manifest="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"].split(":")[1])' "$work/oci/index.json")"
/usr/bin/python3 - "$work/oci" "$manifest" >"$work/layers" <<'PY'
import json, sys
oci, manifest = sys.argv[1], sys.argv[2]
m = json.load(open(f"{oci}/blobs/sha256/{manifest}"))
for layer in m["layers"]:
    print(layer["digest"].split(":")[1], layer["size"])
PY
: >"$work/files"
while read -r digest size; do
    tar -tzf "$work/oci/blobs/sha256/$digest" | sed 's|^\./||; s|^/||' >>"$work/files"
    echo "layer $digest: $size bytes compressed"
done <"$work/layers"
has() { grep -qx "$1" "$work/files"; }
has usr/local/bin/qimo-api || fail "no service binary in the image"
has etc/ssl/certs/ca-certificates.crt || fail "no CA bundle"
has usr/share/zoneinfo/Asia/Shanghai || fail "no time zone data"
for path in bin/sh usr/bin/sh bin/bash usr/bin/bash bin/dash usr/bin/dash usr/bin/apt usr/bin/dpkg \
    etc/apt/sources.list etc/resolv.conf; do
    has "$path" && fail "the image holds $path"
done
grep -q '^etc/apt/' "$work/files" && fail "the image holds an apt configuration"
grep -q '^dev/.' "$work/files" && fail "the image holds device nodes"
packages=$(sed -n 's/^packages: //p' "$work/build.out" | wc -w)
entries=$(grep -c '^var/lib/dpkg/status.d/.' "$work/files" || true)
[ "$entries" -eq "$packages" ] || fail "$entries dpkg status entries for $packages packages"
for package in libc6 libssl3 libpsl5 zlib1g tzdata ca-certificates; do
    has "var/lib/dpkg/status.d/$package" || fail "no status entry for $package"
done
config_user="$(podman image inspect --format '{{.Config.User}}' "$image")"
[ -n "$config_user" ] && [ "${config_user%%:*}" != 0 ] && [ "${config_user%%:*}" != root ] ||
    fail "the image runs as '$config_user'"
entrypoint="$(podman image inspect --format '{{json .Config.Entrypoint}}' "$image")"
[ "$entrypoint" = '["/usr/local/bin/qimo-api"]' ] || fail "entrypoint $entrypoint"

# --- under podman ---
port=$(free_port)
admin=$(free_port)
grace=5
started_ns=$(date +%s%N)
podman run --detach --name "$name" --runtime runc \
    --ulimit nofile=20000:20000 --ulimit nproc=20000:20000 --network=host \
    --read-only --cap-drop=ALL --security-opt no-new-privileges \
    --env QIMO_LISTEN_ADDR=127.0.0.1 --env QIMO_PORT="$port" \
    --env QIMO_ADMIN_ADDR="127.0.0.1:$admin" --env QIMO_SHUTDOWN_GRACE="$grace" \
    --env TZ=Asia/Shanghai "$image" >/dev/null
# The cheap answer: a goods-template request without its parameters is refused with 400.
cheap="http://127.0.0.1:$port/api/goodsTemplate"
wait_for_status "$cheap" 400 30 || { podman logs "$name" || true; fail "no 400 from $cheap"; }
first_ms=$((($(date +%s%N) - started_ns) / 1000000))
echo "time from podman run to the first answer: $first_ms ms"
body="$(curl -s --max-time 5 "$cheap")"
grep -q '"success":false' <<<"$body" || fail "unexpected body: $body"
[ "$(http_status "http://127.0.0.1:$port/nowhere")" = 404 ] || fail "no 404 for an unknown path"
[ "$(curl -s --max-time 5 "http://127.0.0.1:$admin/readyz")" = ready ] || fail "/readyz is not ready"
[ "$(http_status "http://127.0.0.1:$admin/healthz")" = 200 ] || fail "/healthz"

pid="$(podman inspect --format '{{.State.Pid}}' "$name")"
uid="$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")"
[ "$uid" != 0 ] || fail "the service runs as root"
[ "$(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")" = 0000000000000000 ] || fail "capabilities left"
[ "$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$pid/status")" = 1 ] || fail "new privileges allowed"
echo "service in the container: uid $uid, resident memory $(awk '/^VmRSS:/ { print $2, $3 }' "/proc/$pid/status")"
# The root filesystem is read-only; the service writes nothing, so it runs as usual.
podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$name" | grep -qx true || fail "root is writable"

# podman stop sends SIGTERM: the drain ends with nothing in flight, exit status 0, within the grace.
stop_started=$(date +%s%N)
podman stop --time $((grace + 10)) "$name" >/dev/null
stop_ms=$((($(date +%s%N) - stop_started) / 1000000))
status="$(podman inspect --format '{{.State.ExitCode}}' "$name")"
echo "podman stop: exit status $status after $stop_ms ms"
[ "$status" = 0 ] || { podman logs "$name" || true; fail "exit status $status on stop"; }
[ "$stop_ms" -lt $((grace * 1000)) ] || fail "stop took $stop_ms ms, the grace is $grace s"
podman logs "$name" 2>&1 | grep -q "停止完成" || fail "the log does not show the drain's end"

podman rm "$name" >/dev/null
[ -z "$(podman ps --all --quiet --filter "name=$name")" ] || fail "the container is still there"
[ "$(network_interfaces)" = "$interfaces_before" ] || fail "network interfaces changed: $(network_interfaces | tr '\n' ' ')"
echo "ok: $image built, answered, stopped with 0"
