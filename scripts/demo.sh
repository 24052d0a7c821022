#!/usr/bin/env bash
# The demo: the modelled board runs the loader in real time with its serial
# port on a pseudo-terminal; bl_upload loads the example application into it
# as it would into a board on a USB serial adapter; the loader starts it.
# Then the chip image's size report. Any failing step fails the demo.
#
# Environment: HOST_BUILD, TARGET_BUILD (default build/host, build/target).
set -euo pipefail
cd "$(dirname "$0")/.."

host=${HOST_BUILD:-build/host}
target=${TARGET_BUILD:-build/target}
sim=$host/tools/bl_sim/bl_sim
upload=$host/tools/bl_upload/bl_upload
loader=$target/bootloader.bin
app=$target/examples/blink/blink.bin
report=$target/size-report.txt
work=build/demo
flash=$work/flash.bin
tty=$work/ttyBOARD
events=$work/events.json

die() { echo "demo: $*" >&2; exit 1; }
for f in "$sim" "$upload" "$loader" "$app" "$report"; do
    [ -e "$f" ] || die "$f is missing (run: make host target)"
done

mkdir -p "$work"
rm -f "$flash" "$events" "$tty"

sim_pid=""
stop_sim() {
    [ -n "$sim_pid" ] || return 0
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
}
trap stop_sim EXIT

echo "== the modelled board, fresh flash, serial port on $tty"
# The boot magic keeps the loader resident until the upload boots the image.
"$sim" --flash "$flash" --loader "$loader" --serial "$tty" --events "$events" --boot-magic 0xb0070001 &
sim_pid=$!
for _ in $(seq 100); do
    [ -L "$tty" ] && break
    kill -0 "$sim_pid" 2>/dev/null || die "bl_sim ended at start"
    sleep 0.1
done
[ -L "$tty" ] || die "bl_sim did not open its serial port"

echo "== bl_upload $app"
"$upload" --port "$tty" --fast-baud 115200 --wait 10 "$app" || die "the upload failed"

echo "== waiting for the loader to start the application"
started=""
for _ in $(seq 100); do
    started=$(grep -m1 '"event":"app_start"' "$events" || true)
    [ -n "$started" ] && break
    sleep 0.1
done
[ -n "$started" ] || die "no app_start event"
echo "$started"

stop_sim
echo "== the loader area of the flash file still holds the loader's chip image"
cmp -n "$(stat -c %s "$loader")" "$loader" "$flash" || die "the loader area was changed"
echo "ok"

echo "== size report of the chip image"
cat "$report"
