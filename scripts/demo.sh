#!/usr/bin/env bash
# The demo: the modelled board runs the loader in real time with its serial
# port on a pseudo-terminal; bl_upload loads the example application into it
# as it would into a board on a USB serial adapter; the loader starts it.
# Then the CAN path: the board again, its CAN bus on an SLCAN pseudo-terminal,
# and bl_can loads the image over CAN through the resident loader. Then the
# chip image's size report. Any failing step fails the demo.
#
# Environment: HOST_BUILD, TARGET_BUILD (default build/release, the
# optimised tools users run, and build/target).
set -euo pipefail
cd "$(dirname "$0")/.."

host=${HOST_BUILD:-build/release}
target=${TARGET_BUILD:-build/target}
sim=$host/tools/bl_sim/bl_sim
upload=$host/tools/bl_upload/bl_upload
can=$host/tools/bl_can/bl_can
loader=$target/bootloader.bin
app=$target/examples/blink/blink.bin
report=$target/size-report.txt
work=build/demo
flash=$work/flash.bin
tty=$work/ttyBOARD
events=$work/events.json
can_tty=$work/canBOARD
can_events=$work/events-can.json
can_app=${CAN_APP:-$app}
# Stay resident for 10 s with node ID 42 preset (the loader's boot magic).
can_magic=0xb008002a
can_node=42

die() { echo "demo: $*" >&2; exit 1; }
for f in "$sim" "$upload" "$can" "$loader" "$app" "$report"; do
    [ -e "$f" ] || die "$f is missing (run: make release target)"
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

# The second update, over CAN: the board restarts in its loader with a
# preset node ID, bl_can serves the image on the bus through the board's
# SLCAN pty, the loader downloads it, checks it and starts it.
can_update() {
    rm -f "$can_events" "$can_tty"
    echo "== the modelled board again, its CAN bus on $can_tty (SLCAN), node ID $can_node preset"
    "$sim" --flash "$flash" --loader "$loader" --can "$can_tty" --events "$can_events" --boot-magic "$can_magic" &
    sim_pid=$!
    for _ in $(seq 100); do
        [ -L "$can_tty" ] && break
        kill -0 "$sim_pid" 2>/dev/null || die "bl_sim ended at start"
        sleep 0.1
    done
    [ -L "$can_tty" ] || die "bl_sim did not open its CAN port"

    echo "== bl_can list, then bl_can update --node $can_node $can_app"
    "$can" list --port "$can_tty" --time 2 || die "bl_can list found no node"
    "$can" update --port "$can_tty" --node "$can_node" "$can_app" || die "the CAN update failed"

    local started=""
    for _ in $(seq 100); do
        started=$(grep -m1 '"event":"app_start"' "$can_events" || true)
        [ -n "$started" ] && break
        sleep 0.1
    done
    [ -n "$started" ] || die "no app_start event after the CAN update"
    echo "$started"
    stop_sim
    echo "== the loader area is still the loader's chip image"
    cmp -n "$(stat -c %s "$loader")" "$loader" "$flash" || die "the loader area was changed"
    echo "ok"
}
can_update

echo "== size report of the chip image"
cat "$report"
