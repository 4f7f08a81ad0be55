#!/usr/bin/env python3
"""Writes the core/v1 Pod and PersistentVolumeClaim field tables for src/kube/typed.

Reads the model classes of the npm package @kubernetes/client-node (one
`attributeTypeMap` per class: JSON name, type and format of every field) and
follows every type reference from Pod and PersistentVolumeClaim. That package
writes a resource quantity as a plain string, so which strings are quantities
is read from the type declarations of the npm package kubernetes-models, which
name the Quantity type. Both packages must list the same fields for every type
they both describe, or the generator stops.

Usage (see README.md for fetching the packages):
  typegen.py --client-node DIR --models DIR --out FILE
"""

import argparse
import json
import os
import re
import sys
import textwrap

ROOTS = {"Pod": "V1Pod", "PersistentVolumeClaim": "V1PersistentVolumeClaim"}
QUANTITY = "IIoK8sApimachineryPkgApiResourceQuantity"

# (client-node type, format) of a leaf -> kind in the C++ table.
LEAF_KINDS = {
    ("string", ""): "kString",
    ("string", "byte"): "kString",  # base64 text
    ("boolean", ""): "kBool",
    ("number", "int32"): "kInt32",
    ("number", "int64"): "kInt64",
    ("number", "double"): "kNumber",
    ("number", "float"): "kNumber",
    ("Date", "date-time"): "kTime",
    ("Date", "date-time-micro"): "kMicroTime",
    ("IntOrString", "int-or-string"): "kIntOrString",
    ("any", ""): "kFreeForm",
}


def fail(message):
    sys.exit(f"typegen: {message}")


def read_client_node(root):
    """Returns (package version, {class: attribute list}, {class: API version})."""
    with open(os.path.join(root, "package.json")) as f:
        version = json.load(f)["version"]
    models_dir = os.path.join(root, "dist", "gen", "models")
    # The package also carries stale classes of older API versions, so the
    # version is taken per class and checked over the classes used.
    models, api_versions = {}, {}
    for name in sorted(os.listdir(models_dir)):
        if not name.endswith(".js"):
            continue
        with open(os.path.join(models_dir, name)) as f:
            text = f.read()
        m = re.search(r"^(\w+)\.attributeTypeMap = (\[.*?\n\]);", text, re.S | re.M)
        if not m:
            continue
        models[m.group(1)] = json.loads(m.group(2))
        v = re.search(r"OpenAPI spec version: (\S+)", text)
        api_versions[m.group(1)] = v.group(1) if v else "unknown"
    return version, models, api_versions


def read_models(root):
    """Returns (package version, {core/v1 type: {field: is it a quantity}})."""
    with open(os.path.join(root, "package.json")) as f:
        version = json.load(f)["version"]
    v1_dir = os.path.join(root, "v1")
    described = {}
    for name in sorted(os.listdir(v1_dir)):
        if not name.endswith(".d.ts"):
            continue
        type_name = name[: -len(".d.ts")]
        with open(os.path.join(v1_dir, name)) as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        m = re.search(r"^export interface I%s(?: extends ([\w, ]+))? \{\n(.*?)^\}" % re.escape(type_name),
                      text, re.S | re.M)
        if not m:
            continue
        fields = {}
        if m.group(1) == "TypeMeta":
            fields = {"apiVersion": False, "kind": False}
        elif m.group(1):
            fail(f"{type_name} extends {m.group(1)}")
        for field, field_type in re.findall(r'"([^"]+)"\??:\s*(\{[^}]*\}|[^;]+);', m.group(2)):
            fields[field] = QUANTITY in field_type
        described[type_name] = fields
    return version, described


def kube_name(class_name):
    """V1Container -> Container; CoreV1ResourceClaim -> ResourceClaim."""
    m = re.fullmatch(r"(?:Core)?V1(\w+)", class_name)
    if not m:
        fail(f"{class_name} is not a core/v1 or meta/v1 class")
    return m.group(1)


def parse_type(type_text, fmt, models):
    """Returns (shape, kind, referenced class or None)."""
    shape = "kOne"
    m = re.fullmatch(r"Array<(.+)>", type_text)
    if m:
        shape, type_text = "kArray", m.group(1)
    else:
        m = re.fullmatch(r"\{ \[key: string\]: (.+); \}", type_text)
        if m:
            shape, type_text = "kMap", m.group(1)
    if type_text in models:
        return shape, "kObject", type_text
    kind = LEAF_KINDS.get((type_text, fmt))
    if kind is None:
        fail(f"no kind for type {type_text!r} with format {fmt!r}")
    return shape, kind, None


def closure(models):
    """Every class reachable from the roots, with its parsed fields."""
    types, pending = {}, list(ROOTS.values())
    while pending:
        cls = pending.pop()
        if cls in types:
            continue
        if cls not in models:
            fail(f"class {cls} not found")
        fields = []
        for attr in models[cls]:
            if attr["name"] != attr["baseName"] and not attr["baseName"]:
                fail(f"{cls}.{attr['name']} has no JSON name")
            shape, kind, ref = parse_type(attr["type"], attr["format"], models)
            fields.append({"name": attr["baseName"], "shape": shape, "kind": kind, "ref": ref})
            if ref:
                pending.append(ref)
        types[cls] = fields
    return types


def mark_quantities(types, described):
    """Turns string fields into quantities; returns the types kubernetes-models lacks.

    Both packages must list the same fields for every type they both describe,
    so a version skew between them stops the generator."""
    by_kube = {kube_name(cls): cls for cls in types}
    if len(by_kube) != len(types):
        fail("two classes map to one Kubernetes type name")
    for type_name, cls in sorted(by_kube.items()):
        other = described.get(type_name)
        if other is None:
            continue
        mine = {f["name"] for f in types[cls]}
        if mine != set(other):
            fail(f"{type_name}: fields only in client-node {sorted(mine - set(other))}, "
                 f"only in kubernetes-models {sorted(set(other) - mine)}")
        for field in types[cls]:
            if other[field["name"]]:
                if field["kind"] != "kString":
                    fail(f"{type_name}.{field['name']} is a quantity but {field['kind']} in client-node")
                field["kind"] = "kQuantity"
    return sorted(name for name in by_kube if name not in described)


def emit(types, out, header):
    names = sorted(types, key=kube_name)
    index = {cls: i for i, cls in enumerate(names)}
    lines = [header, '#include "src/kube/typed/core_v1_schema.h"', "",
             "namespace calvane::kube::schema {", "namespace {", "",
             "using K = Kind;", "using S = Shape;", ""]
    for cls in names:
        fields = sorted(types[cls], key=lambda f: f["name"].encode())
        lines.append(f"constexpr Field k{kube_name(cls)}Fields[] = {{")
        for f in fields:
            ref = index[f["ref"]] if f["ref"] else 0
            lines.append(f'    {{"{f["name"]}", K::{f["kind"]}, S::{f["shape"]}, {ref}}},')
        lines.append("};")
    lines += ["", "constexpr Type kTypes[] = {"]
    for cls in names:
        lines.append(f'    {{"{kube_name(cls)}", k{kube_name(cls)}Fields}},')
    lines += ["};", "", "}  // namespace", "",
              "std::span<const Type> Types() { return kTypes; }"]
    for kube, cls in ROOTS.items():
        lines.append(f"const Type& {kube}Type() {{ return kTypes[{index[cls]}]; }}")
    lines += ["", "}  // namespace calvane::kube::schema", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client-node", required=True, help="unpacked @kubernetes/client-node package")
    parser.add_argument("--models", required=True, help="unpacked kubernetes-models package")
    parser.add_argument("--out", required=True, help="the .cc file to write")
    args = parser.parse_args()

    cn_version, models, class_versions = read_client_node(args.client_node)
    km_version, described = read_models(args.models)
    types = closure(models)
    api_versions = {class_versions[cls] for cls in types}
    if len(api_versions) != 1:
        fail(f"the classes used come from several API versions: {sorted(api_versions)}")
    api_version = api_versions.pop()
    undescribed = mark_quantities(types, described)
    field_count = sum(len(f) for f in types.values())
    header = "\n".join([
        "// Field tables of the Kubernetes core/v1 Pod and PersistentVolumeClaim and of",
        "// every type they reach. Generated by tools/typegen/typegen.py; do not edit.",
        f"// Source: @kubernetes/client-node {cn_version} model classes, Kubernetes API {api_version};",
        f"// quantity fields from kubernetes-models {km_version}, which lists the same fields.",
        f"// {len(types)} types, {field_count} fields. Types only client-node describes, whose",
        "// strings stay plain strings:",
        *textwrap.wrap(", ".join(undescribed) + ".", 96, initial_indent="//   ", subsequent_indent="//   "),
        "",
    ])
    emit(types, args.out, header)
    print(f"typegen: wrote {len(types)} types, {field_count} fields to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
