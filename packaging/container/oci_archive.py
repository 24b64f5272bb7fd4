#!/usr/bin/env python3
"""Wraps a root file system tarball into an OCI image archive of the sandbox.

    oci_archive.py ROOT_TAR OUT_TAR VERSION UID DEB

The root file system is mmdebstrap's extracted one, made into the image's here: the copy of DEB
that apt installed from goes, and so do the build machine's name and name servers (the runtime
gives the container its own) and apt's empty folders; the image's user UID gets /etc/passwd and
/etc/group entries and the state folder, mode 0700, /tmp is there for anyone, and /proc and
/sys are there for the runtime to mount.

The archive is an OCI image layout (oci-layout, index.json, blobs/sha256/...) in one tar, which
`podman load` and `docker load` take. Its configuration holds what the image needs to run: the
entry point and its default listening address, the non-root user, the volume, the port and a
health check. The OCI image format has no field for a health check; the configuration carries
Docker's ("Healthcheck"), which Docker honours and other runtimes ignore. umoci and buildah, which
build such layouts, cannot write that field, so the few files of the layout are written here.
"""

import gzip
import hashlib
import io
import json
import os
import sys
import tarfile

ROOT_TAR, OUT, VERSION, UID, DEB = sys.argv[1:6]
STATE = "/var/lib/paydemo-sandbox"
NAME = "paydemo-sandbox"


def blob(data):
    return "sha256:" + hashlib.sha256(data).hexdigest(), data


def descriptor(media_type, digest_and_data, **extra):
    digest, data = digest_and_data
    return {"mediaType": media_type, "digest": digest, "size": len(data), **extra}


def adjusted_root():
    dropped = ("./etc/resolv.conf", "./etc/hostname", "./etc/passwd", "./etc/group", "./tmp",
               "./proc", "./sys", "./" + STATE.strip("/"))
    deb_top = "./" + DEB.strip("/").split("/")[0]
    out = io.BytesIO()
    unpacked = 0
    with tarfile.open(ROOT_TAR) as src, tarfile.open(fileobj=out, mode="w",
                                                       format=tarfile.PAX_FORMAT) as dst:
        for member in src:
            name = member.name if member.name.startswith("./") else "./" + member.name
            if (name in dropped or name == deb_top or name.startswith(deb_top + "/")
                    or name.startswith("./var/cache/apt") or name.startswith("./var/lib/apt")):
                continue
            unpacked += member.size
            dst.addfile(member, src.extractfile(member) if member.isreg() else None)

        def add(name, data=None, mode=0o644, uid=0):
            info = tarfile.TarInfo(name)
            info.mode, info.uid, info.gid = mode, uid, uid
            if data is None:
                info.type = tarfile.DIRTYPE
                dst.addfile(info)
            else:
                info.size = len(data)
                dst.addfile(info, io.BytesIO(data))

        add("./etc/passwd", (f"root:x:0:0:root:/root:/usr/sbin/nologin\n"
                             f"paydemo:x:{UID}:{UID}:paydemo sandbox:{STATE}:/usr/sbin/nologin\n")
            .encode())
        add("./etc/group", f"root:x:0:\npaydemo:x:{UID}:\n".encode())
        add("./tmp", mode=0o1777)
        add("./proc", mode=0o555)  # where the runtime mounts them
        add("./sys", mode=0o555)
        add("./" + STATE.strip("/"), mode=0o700, uid=int(UID))
    return out.getvalue(), unpacked


def main():
    root, unpacked = adjusted_root()
    diff_id = "sha256:" + hashlib.sha256(root).hexdigest()
    # No name or time in the gzip header: the same root file system gives the same layer.
    layer = blob(gzip.compress(root, compresslevel=9, mtime=0))

    nanoseconds = 1_000_000_000
    config = {
        "architecture": "amd64",
        "os": "linux",
        "config": {
            "User": f"{UID}:{UID}",
            "Entrypoint": ["/usr/bin/paydemo_sandbox", "--state-dir", STATE],
            "Cmd": ["--listen", "0.0.0.0:8443"],
            "WorkingDir": STATE,
            "ExposedPorts": {"8443/tcp": {}},
            "Volumes": {STATE: {}},
            "StopSignal": "SIGTERM",
            "Healthcheck": {
                "Test": ["CMD", "/usr/bin/curl", "-fsS", "--cacert", STATE + "/ca.pem",
                         "https://127.0.0.1:8443/healthz"],
                "Interval": 10 * nanoseconds,
                "Timeout": 5 * nanoseconds,
                "StartPeriod": 5 * nanoseconds,
                "Retries": 3,
            },
            "Labels": {
                "org.opencontainers.image.title": NAME,
                "org.opencontainers.image.version": VERSION,
                "org.opencontainers.image.description":
                    "paydemo sandbox: a local HTTPS stand-in for the payment-session service",
            },
        },
        "rootfs": {"type": "layers", "diff_ids": [diff_id]},
        "history": [{"created_by": "packaging/container/build.sh (mmdebstrap, Debian 12)"}],
    }
    config_blob = blob(json.dumps(config, sort_keys=True).encode())
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": descriptor("application/vnd.oci.image.config.v1+json", config_blob),
        "layers": [descriptor("application/vnd.oci.image.layer.v1.tar+gzip", layer)],
    }
    manifest_blob = blob(json.dumps(manifest, sort_keys=True).encode())
    index = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [descriptor(
            "application/vnd.oci.image.manifest.v1+json", manifest_blob,
            annotations={"org.opencontainers.image.ref.name": f"localhost/{NAME}:{VERSION}",
                         "io.containerd.image.name": f"localhost/{NAME}:{VERSION}"})],
    }

    files = [("oci-layout", json.dumps({"imageLayoutVersion": "1.0.0"}).encode()),
             ("index.json", json.dumps(index, sort_keys=True).encode())]
    for digest, data in (layer, config_blob, manifest_blob):
        files.append(("blobs/sha256/" + digest.split(":", 1)[1], data))
    partial = OUT + ".partial"
    with tarfile.open(partial, "w", format=tarfile.PAX_FORMAT) as out:
        for directory in ("blobs", "blobs/sha256"):
            info = tarfile.TarInfo(directory)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            out.addfile(info)
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            out.addfile(info, io.BytesIO(data))
    os.replace(partial, OUT)
    with open(OUT + ".json", "w") as f:
        json.dump({"unpacked": f"{unpacked / 1e6:.1f} MB"}, f)


main()
