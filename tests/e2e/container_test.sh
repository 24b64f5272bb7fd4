#!/usr/bin/env bash
# The sandbox's container image, as packaging/container/build.sh makes it from this build's
# paydemo-sandbox .deb:
#   container_test.sh SOURCE_DIR BUILD_DIR
# The OCI archive's configuration (non-root user, entry point with 0.0.0.0:8443 by default, the
# exposed port, the state volume, the health check), its size, and the image run for real: its
# root file system unpacked and its entry point started in it with unshare and chroot as the
# image's user, with --listen on a free loopback port, until a CreateSession answers Success and
# the image's own health check command says ok. Container runtimes cannot start containers on
# the machines this runs on (crun cannot set the process limits there); where `podman run` works,
# the image also runs under podman, and otherwise the test says it skipped that step.
set -euo pipefail
source_dir=$1 build=$2

fail() {
  echo "container_test: $*" >&2
  exit 1
}
if [[ $(id -u) -ne 0 ]]; then
  echo "container_test: skipped: mmdebstrap's root mode and chroot need root"
  exit 77
fi

work=$(mktemp -d)
sandbox_pid=
# The sandbox is the first process of its own process namespace, the child of unshare; its end
# ends that namespace. unshare's --kill-child does not reach it, since chroot's change of user
# clears the signal a child gets when its parent dies, so it is stopped by its own id.
stop_sandbox() {
  [[ -n "$sandbox_pid" ]] || return 0
  local child
  child=$(cat "/proc/$sandbox_pid/task/$sandbox_pid/children" 2>/dev/null || true)
  for pid in $child; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    [[ -z "$child" ]] && break
    alive=
    for pid in $child; do kill -0 "$pid" 2>/dev/null && alive=yes; done
    [[ -z "$alive" ]] && break
    sleep 0.1
  done
  for pid in $child; do kill -KILL "$pid" 2>/dev/null || true; done
  kill -KILL "$sandbox_pid" 2>/dev/null || true
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=
}
cleanup() {
  stop_sandbox
  for m in "$work/rootfs/proc" "$work/rootfs/dev"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/packages"
(cd "$work/packages" && cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >cpack.log 2>&1) ||
  fail "cpack failed: $(cat "$work/packages/cpack.log")"
deb=$(ls "$work"/packages/paydemo-sandbox_*.deb)
image=$work/image.oci.tar
bash "$source_dir/packaging/container/build.sh" --deb "$deb" --out "$image" >"$work/build.log" 2>&1 ||
  fail "build.sh failed: $(tail -n 20 "$work/build.log")"
echo "container_test: $(tail -n 1 "$work/build.log")"
size=$(stat -c %s "$image")
((size < 100 * 1024 * 1024)) || fail "the image archive is $size bytes, 100 MiB or more"

# The layout and the configuration, read as a runtime reads them: index, manifest, config, layer.
mkdir "$work/layout"
tar -xf "$image" -C "$work/layout"
layer=$(python3 - "$work/layout" <<'PY'
import json, sys
root = sys.argv[1]
def blob(digest):
    return f"{root}/blobs/sha256/{digest.split(':', 1)[1]}"
assert json.load(open(f"{root}/oci-layout"))["imageLayoutVersion"] == "1.0.0"
index = json.load(open(f"{root}/index.json"))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
config = json.load(open(blob(manifest["config"]["digest"])))["config"]
problems = []
def expect(what, ok):
    if not ok:
        problems.append(what)
expect("a non-root user", config.get("User", "0").split(":")[0] not in ("", "0", "root"))
expect("the sandbox as entry point",
       config.get("Entrypoint", [""])[0] == "/usr/bin/paydemo_sandbox"
       and "/var/lib/paydemo-sandbox" in config.get("Entrypoint", []))
expect("--listen 0.0.0.0:8443 by default", config.get("Cmd") == ["--listen", "0.0.0.0:8443"])
expect("port 8443 exposed", "8443/tcp" in config.get("ExposedPorts", {}))
expect("the state folder as volume", "/var/lib/paydemo-sandbox" in config.get("Volumes", {}))
test = config.get("Healthcheck", {}).get("Test", [])
expect("a health check on /healthz", test[:1] == ["CMD"] and any(a.endswith("/healthz") for a in test))
if problems:
    sys.exit("the image's configuration lacks " + ", ".join(problems) + ": " + json.dumps(config))
print(blob(manifest["layers"][0]["digest"]))
print(config["User"].split(":")[0])
print(" ".join(test[1:]))
PY
) || fail "$layer"
uid=$(sed -n 2p <<<"$layer")
health=$(sed -n 3p <<<"$layer")
layer=$(sed -n 1p <<<"$layer")

rootfs=$work/rootfs
mkdir "$rootfs"
tar -xzf "$layer" -C "$rootfs" --numeric-owner
[[ "$(stat -c %u "$rootfs/var/lib/paydemo-sandbox")" == "$uid" ]] ||
  fail "the state folder is not the image user's"
[[ ! -e "$rootfs/bin/sh" && ! -e "$rootfs/usr/bin/apt" ]] || fail "the image holds a shell or apt"

# The entry point in the image's root, as its user, in a mount and process namespace of its own;
# the network is the machine's, so the test reaches it on loopback. It starts without the
# ThreadSanitizer options of a tsan run, as a container starts without the host's environment:
# their suppressions file is outside the image's root.
out=$work/sandbox.out
setsid unshare --mount --pid --fork --kill-child sh -c '
  mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
  exec env -u TSAN_OPTIONS chroot --userspec="$2:$2" "$1" /usr/bin/paydemo_sandbox --state-dir /var/lib/paydemo-sandbox --listen 127.0.0.1:0
' sh "$rootfs" "$uid" >"$out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 200); do
  grep -q '^paydemo_sandbox: listening on ' "$out" && break
  kill -0 "$sandbox_pid" 2>/dev/null || break
  sleep 0.05
done
base=$(sed -n 's/^paydemo_sandbox: listening on \(.*\), settings in .*/\1/p' "$out")
[[ -n "$base" ]] || fail "the image's sandbox did not start: $(cat "$out")"
grep -qx 'paydemo_sandbox: clients trust its CA certificate /var/lib/paydemo-sandbox/ca.pem' "$out" ||
  fail "the sandbox does not say where its CA is: $(cat "$out")"
state=$rootfs/var/lib/paydemo-sandbox
password=$(sed -n 's/^password = //p' "$state/paydemo.ini")
reply=$(curl -sS --cacert "$state/ca.pem" --data-raw \
  "clientid=1032&siteid=228226448&priceid=74&password=$password&transtype=SALE&amount=1%2E00" \
  "$base/soft/createsession.asp") || fail "no answer from the image's sandbox at $base"
grep -q '<response>Success</response>' <<<"$reply" || fail "CreateSession in the image: $reply"
# The image's own health check, in its root, at the port this run listens on.
port=${base##*:}
said=$(chroot --userspec="$uid:$uid" "$rootfs" ${health//:8443/:$port}) ||
  fail "the image's health check failed: $said"
[[ "$said" == ok ]] || fail "the image's health check said: $said"
stop_sandbox
echo "container_test: the image's entry point served a CreateSession (Success) and its health check said ok"

if command -v podman >/dev/null && podman info >/dev/null 2>&1; then
  name=paydemo-sandbox-test-$$
  podman load -q -i "$image" >"$work/podman.log" 2>&1 || fail "podman load failed: $(cat "$work/podman.log")"
  ref=$(sed -n 's/^Loaded image.*: //p' "$work/podman.log" | head -n1)
  if podman run -d --name "$name" -p 127.0.0.1::8443 "$ref" >>"$work/podman.log" 2>&1; then
    hostport=$(podman port "$name" 8443/tcp | sed 's/.*://')
    ok=
    for _ in $(seq 100); do
      if podman exec "$name" /usr/bin/curl -fsS --cacert /var/lib/paydemo-sandbox/ca.pem \
        https://127.0.0.1:8443/healthz >/dev/null 2>&1; then ok=yes; break; fi
      sleep 0.1
    done
    podman rm -f "$name" >/dev/null 2>&1 || true
    [[ -n "$ok" ]] || fail "the image under podman (port $hostport) never answered its health check"
    echo "container_test: the image runs under podman"
  else
    podman rm -f "$name" >/dev/null 2>&1 || true
    echo "container_test: skipped podman run: it cannot start containers here: $(tail -n 1 "$work/podman.log")"
  fi
else
  echo "container_test: skipped podman run: podman is not installed or cannot run here"
fi
