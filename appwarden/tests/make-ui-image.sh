#!/bin/bash
# Usage: make-ui-image.sh <out.tar.gz> <repo:tag>
# A gzip docker-archive made offline from busybox-static, standing in for the
# UI image: its entrypoint ignores the UI's arguments and keeps running.
set -eu
OUT=$1; NAME=$2; T=$(mktemp -d)
mkdir -p $T/rootfs/bin $T/rootfs/etc $T/rootfs/tmp $T/rootfs/data $T/rootfs/var/run; cp /bin/busybox $T/rootfs/bin/
for a in sh ls cat echo sleep env; do ln -s busybox $T/rootfs/bin/$a; done
echo 'root:x:0:0:root:/:/bin/sh' > $T/rootfs/etc/passwd
tar -C $T/rootfs -cf $T/layer.tar .
DIFF=$(sha256sum $T/layer.tar | cut -d' ' -f1)
printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],"Entrypoint":["/bin/sh","-c","exec sleep 100000","ui"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' $DIFF > $T/config.json
C=$(sha256sum $T/config.json | cut -d' ' -f1); mv $T/config.json $T/$C.json
printf '[{"Config":"%s.json","RepoTags":["%s"],"Layers":["layer.tar"]}]' $C "$NAME" > $T/manifest.json
tar -C $T -cf - manifest.json $C.json layer.tar | gzip > $OUT; rm -rf $T
