#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY HEADER
# Fails when the library exports anything but public API functions declared in the header, or
# exports none at all.
set -euo pipefail
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWiDdBbRrVv]$/ {print $3}' | sed 's/@.*//' | sort -u)
[ -n "$exported" ] || { echo "no exported symbols in $lib"; exit 1; }
status=0
for sym in $exported; do
  case "$sym" in
    _init|_fini|_edata|_end|__bss_start) continue ;;  # linker-provided, not ours
  esac
  if ! [[ "$sym" =~ ^(LuRtc[A-Za-z]+|LuCloudStorage[A-Za-z]+|atomic_get_cmd_sn)$ ]]; then
    echo "internal symbol exported: $sym"; status=1; continue
  fi
  grep -Eq "LU_API[^;]*[ *]$sym\(" "$header" || { echo "exported but not in the header: $sym"; status=1; }
done
echo "$(echo "$exported" | wc -l) symbols checked"
exit $status
