#!/usr/bin/env bash
# Builds the sandbox's container image as an OCI image archive, from the project's own
# paydemo-sandbox .deb on a Debian 12 root file system that mmdebstrap makes from Debian's package
# mirror alone (no image registry):
#   bash packaging/container/build.sh [--deb FILE] [--out FILE] [--mirror URL]
# Without --deb it packs the .deb from build/default (which must be built); the archive goes to
# build/container/paydemo-sandbox-VERSION.oci.tar unless --out says otherwise. Load it with
# `podman load -i FILE` or `docker load -i FILE`. Needs root (mmdebstrap's root mode) or a
# working `unshare --user` for mmdebstrap's unshare mode.
set -euo pipefail
cd "$(dirname "$0")/../.."
deb= out= mirror=http://deb.debian.org/debian
while (($#)); do
  case $1 in
    --deb) deb=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    *) echo "build.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in mmdebstrap python3 dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "build.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

if [[ -z "$deb" ]]; then
  [[ -f build/default/CPackConfig.cmake ]] ||
    { echo "build.sh: build/default is not built (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }
  packages=$(mktemp -d)
  trap 'rm -rf "$packages"' EXIT
  (cd "$packages" && cpack --config "$OLDPWD/build/default/CPackConfig.cmake" -B "$packages" >cpack.log 2>&1) ||
    { cat "$packages/cpack.log" >&2; exit 1; }
  deb=$(ls "$packages"/paydemo-sandbox_*.deb)
fi
deb=$(realpath "$deb")
[[ "$(dpkg-deb -f "$deb" Package)" == paydemo-sandbox ]] || { echo "build.sh: $deb is not paydemo-sandbox" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
out=${out:-build/container/paydemo-sandbox-$version.oci.tar}
mkdir -p "$(dirname "$out")"
work=$(mktemp -d)
trap 'rm -rf "$work" ${packages:+"$packages"}' EXIT

# Only the sandbox, what it links and curl for the health check: no shell, no package manager, and
# no documents. The .deb is copied into the new root at its own path, where apt looks for it;
# mmdebstrap runs no customize hooks for an extracted root, so oci_archive.py takes that copy out
# again and adds the image's user (10001), who owns the state folder, the volume.
uid=10001
mmdebstrap --quiet --variant=extract --include=curl --include="$deb" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --setup-hook="mkdir -p \"\$1$(dirname "$deb")\" && cp '$deb' \"\$1$deb\"" \
  bookworm "$work/root.tar" "$mirror"

python3 packaging/container/oci_archive.py "$work/root.tar" "$out" "$version" "$uid" "$deb"
echo "build.sh: $out ($(du -h "$out" | cut -f1); its root file system $(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["unpacked"])' "$out.json") unpacked)"
rm -f "$out.json"
