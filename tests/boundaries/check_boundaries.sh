#!/usr/bin/env bash
# check_boundaries.sh SOURCE_DIR BUILD_DIR TARGET:allowed|forbidden:HEADER ...
# Builds each probe target: an allowed include must compile; a forbidden one must fail because
# the header cannot be found (any other failure means the probe proves nothing). A relative
# include that climbs out of its module would pass the include views, so none may exist.
set -u
source_dir=$1
build_dir=$2
shift 2
failures=0
climbing=$(grep -rnE '#[[:space:]]*include[[:space:]]*"[^"]*\.\./' \
  "$source_dir"/platform "$source_dir"/http "$source_dir"/rtc "$source_dir"/cloudstorage "$source_dir"/transport)
if [ -n "$climbing" ]; then
  echo "FAIL relative includes leave their module:"; echo "$climbing"; failures=$((failures + 1))
else
  echo "ok   no relative include leaves its module"
fi
for probe in "$@"; do
  IFS=: read -r target expectation header <<<"$probe"
  output=$(cmake --build "$build_dir" --target "$target" 2>&1)
  status=$?
  if [ "$expectation" = allowed ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $target: $header must be reachable"; echo "$output"; failures=$((failures + 1))
    else
      echo "ok   $target: $header reachable"
    fi
  else
    if [ $status -eq 0 ]; then
      echo "FAIL $target: $header must not be reachable"; failures=$((failures + 1))
    elif ! grep -q "$header: No such file or directory" <<<"$output"; then
      echo "FAIL $target: failed for another reason"; echo "$output"; failures=$((failures + 1))
    else
      echo "ok   $target: $(grep -m1 "No such file" <<<"$output")"
    fi
  fi
done
[ $failures -eq 0 ]
