#!/usr/bin/env bash
# Checks that an executable needs nothing but the C library's own objects,
# no symbol version newer than GLIBC_2.34, and carries no symbol table.
set -euo pipefail
bin=$1
max=2.34
fail=0

needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
    *) echo "$bin: needs $lib" >&2; fail=1 ;;
  esac
done
interp=$(readelf -l "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
if [[ "$interp" != /lib64/ld-linux-x86-64.so.2 ]]; then
  echo "$bin: program interpreter $interp" >&2; fail=1
fi

# Every version the dynamic symbols name, newest last.
newest=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
if [[ "$(printf '%s\n%s\n' "$newest" "$max" | sort -V | tail -1)" != "$max" ]]; then
  echo "$bin: symbols of GLIBC_$newest, newer than GLIBC_$max:" >&2
  objdump -T "$bin" | grep -E "GLIBC_$newest" >&2 || true
  fail=1
fi
sections=$(readelf -S "$bin")  # whole: `grep -q` in a pipe may cut the writer short
if grep -qE '\.(symtab|debug_)' <<<"$sections"; then
  echo "$bin: not stripped" >&2; fail=1
fi
[[ $fail == 0 ]] || exit 1
echo "$bin: $(stat -c %s "$bin") bytes; needs ${needed//$'\n'/ }; newest symbol version GLIBC_$newest"
