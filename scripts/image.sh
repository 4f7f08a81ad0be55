#!/usr/bin/env bash
# Builds the plug-in's image, offline and from nothing: busybox (static) for
# the copy, and the self-contained executable in /plugins. Its entrypoint
# copies the executable into /target, where the host mounts the folder it
# starts plug-ins from. Writes OUT_DIR/calvane-plugin-image.tar, an OCI image
# layout in a tar file (skopeo's "oci-archive:"), tagged "latest".
# Usage: image.sh [OUT_DIR]   (OUT_DIR holds calvane-plugin; default dist)
set -euo pipefail
out=${1:-dist}
cd "$(dirname "$0")/.."
program="$out/calvane-plugin"
[[ -x "$program" ]] || { echo "image: $program is missing; make dist builds it" >&2; exit 1; }
for tool in umoci /bin/busybox; do
  command -v "$tool" >/dev/null || { echo "image: $tool is missing (packages umoci, busybox-static)" >&2; exit 1; }
done
# Read whole before matching: under pipefail, `grep -q` stopping early would
# fail the writer with SIGPIPE, and the check with it.
applets=$(/bin/busybox --list)
if ! grep -qx cp <<<"$applets" || [[ -n "$(readelf -d /bin/busybox 2>/dev/null | grep NEEDED)" ]]; then
  echo "image: /bin/busybox is not the static busybox (package busybox-static)" >&2
  exit 1
fi

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
tag=latest

work=$(mktemp -d /tmp/calvane-image-XXXXXX)
trap 'rm -rf "$work"' EXIT
layout="$work/layout"
image="$layout:$tag"

umoci init --layout "$layout"
umoci new --image "$image"
umoci unpack --image "$image" "$work/bundle" >/dev/null
rootfs="$work/bundle/rootfs"
mkdir -p "$rootfs/bin" "$rootfs/plugins" "$rootfs/target"
install -m 0755 /bin/busybox "$rootfs/bin/busybox"
ln -s busybox "$rootfs/bin/cp"
ln -s busybox "$rootfs/bin/sh"
install -m 0755 "$program" "$rootfs/plugins/calvane-plugin"
find "$rootfs" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
umoci repack --image "$image" --history.created "$created" --history.created_by "scripts/image.sh" "$work/bundle"
umoci config --image "$image" --created "$created" --history.created "$created" \
  --os linux --architecture amd64 \
  --config.entrypoint /bin/cp --config.entrypoint /plugins/calvane-plugin --config.entrypoint /target/. \
  --config.workingdir /
umoci gc --layout "$layout"

mkdir -p "$out"
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  -C "$layout" -cf "$out/calvane-plugin-image.tar.tmp" .
mv "$out/calvane-plugin-image.tar.tmp" "$out/calvane-plugin-image.tar"
echo "$out/calvane-plugin-image.tar: $(stat -c %s "$out/calvane-plugin-image.tar") bytes, tag $tag"
