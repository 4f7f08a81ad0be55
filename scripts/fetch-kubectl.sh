#!/usr/bin/env bash
# Unpacks Debian's kubernetes-client package (kubectl) under the given folder,
# without installing it: tests check the stand-in API server against it.
set -euo pipefail
dest="$1/kubernetes-client"
[ -x "$dest/usr/bin/kubectl" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work"
if ! apt-get download kubernetes-client >/dev/null 2>&1; then
  apt-get update -qq && apt-get download kubernetes-client >/dev/null
fi
mkdir -p "$dest"
dpkg-deb -x kubernetes-client_*.deb "$dest"
echo "kubectl unpacked to $dest/usr/bin/kubectl"
