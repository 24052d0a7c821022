#!/usr/bin/env bash
# The demo: the modelled board runs the loader in real time with its serial
# port on a pseudo-terminal; bl_upload loads the example application into it
# as it would into a board on a USB serial adapter; the loader starts it.
# Then the CAN path on the exact binaries: the chip image itself on the
# emulator (bl_sim --emulate) with the example UAVCAN application running as
# node 42, its CAN bus on an SLCAN pseudo-terminal; bl_can asks the running
# application to update, the application hands over to the loader, which
# downloads the new version under the same node ID and starts it. Then the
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
loader_elf=$target/bootloader.elf
app=$target/examples/blink/blink.bin
report=$target/size-report.txt
work=build/demo
flash=$work/flash.bin
tty=$work/ttyBOARD
events=$work/events.json
can_tty=$work/canBOARD
can_events=$work/events-can.json
can_flash=$work/flash-can.bin
can_app=$target/examples/can_node/can_node.bin
can_next=$target/examples/can_node/can_node_next.bin
can_node=42

die() { echo "demo: $*" >&2; exit 1; }
for f in "$sim" "$upload" "$can" "$loader" "$loader_elf" "$app" "$can_app" "$can_next" "$report"; do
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

# The second update, over CAN, commanded to the running application: a
# flash with the example node 1.0 in the application area, the chip image
# on the emulator, started at once (boot magic); bl_can update --node 42
# sends it BeginFirmwareUpdate and follows the loader that takes over.
app_starts() { grep -c '"event":"app_start"' "$can_events" 2>/dev/null || true; }
can_update() {
    rm -f "$can_events" "$can_tty" "$can_flash"
    head -c $((256 * 1024)) /dev/zero | tr '\0' '\377' > "$can_flash"
    dd if="$can_app" of="$can_flash" bs=1024 seek=36 conv=notrunc status=none  # 0x9000
    echo "== the chip image on the emulator, node $can_node (the example application) on $can_tty (SLCAN)"
    "$sim" --flash "$can_flash" --emulate "$loader_elf" --can "$can_tty" --events "$can_events" \
        --events-filter boot,reset,app_start,halt,pacing_behind --boot-magic 0xb0070002 &
    sim_pid=$!
    for _ in $(seq 100); do
        [ -L "$can_tty" ] && break
        kill -0 "$sim_pid" 2>/dev/null || die "bl_sim ended at start"
        sleep 0.1
    done
    [ -L "$can_tty" ] || die "bl_sim did not open its CAN port"

    echo "== bl_can list, then bl_can update --node $can_node $can_next"
    "$can" list --port "$can_tty" --time 2 || die "bl_can list found no node"
    "$can" update --port "$can_tty" --node "$can_node" "$can_next" || die "the CAN update failed"
    [ "$(app_starts)" -ge 2 ] || die "the new application did not start"
    echo "== the new application on the bus"
    "$can" list --port "$can_tty" --time 2 || die "bl_can list found no node"
    grep '"event":"\(app_start\|reset\|pacing_behind\)"' "$can_events"
    stop_sim
    echo "== the loader area is still the loader's chip image"
    cmp -n "$(stat -c %s "$loader")" "$loader" "$can_flash" || die "the loader area was changed"
    echo "ok"
}
can_update

echo "== size report of the chip image"
cat "$report"
