#!/bin/sh
# Fetches the two pinned npm packages into a temporary folder and rewrites
# src/kube/typed/core_v1_schema.generated.cc from them.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
client_node=${CLIENT_NODE_VERSION:-2.0.2}
models=${KUBERNETES_MODELS_VERSION:-5.1.0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
npm pack --silent "@kubernetes/client-node@$client_node" "kubernetes-models@$models" >/dev/null
mkdir client-node models
tar xzf "kubernetes-client-node-$client_node.tgz" -C client-node
tar xzf "kubernetes-models-$models.tgz" -C models
python3 "$repo/tools/typegen/typegen.py" \
  --client-node client-node/package --models models/package \
  --out "$repo/src/kube/typed/core_v1_schema.generated.cc"
