#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up: the engine's tests
# gather and connect there, so none of their traffic can reach another host.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' run_in_netns "$@"
