#!/usr/bin/env bash
# Usage: check_dll_exports.sh OBJDUMP DLL HEADER
# Fails unless the DLL's export table holds exactly the functions the header declares with
# LU_API: nothing internal leaves the DLL, and nothing public is missing.
set -euo pipefail
objdump=$1
dll=$2
header=$3
exported=$("$objdump" -p "$dll" | awk '
  /\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
  in_table && /^[[:space:]]*\[ *[0-9]+\]/ { print $NF; next }
  in_table { in_table = 0 }' | sort -u)
[ -n "$exported" ] || { echo "no exported symbols in $dll"; exit 1; }
declared=$(grep -v '^[[:space:]]*#' "$header" | tr '\n' ' ' | grep -oE 'LU_API[^;(]*[ *][A-Za-z_][A-Za-z0-9_]*\(' |
  sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
[ -n "$declared" ] || { echo "no LU_API function found in $header"; exit 1; }
status=0
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
for sym in $extra; do echo "exported but not public: $sym"; status=1; done
for sym in $missing; do echo "public but not exported: $sym"; status=1; done
echo "$(echo "$exported" | wc -l) exports checked against $(echo "$declared" | wc -l) declarations"
exit $status
