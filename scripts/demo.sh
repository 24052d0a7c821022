#!/usr/bin/env bash
# The demo: the chip image's size report, then the firmware booting on the
# modelled board.
set -euo pipefail
cat build/target/size-report.txt
build/host/tools/bl_sim/bl_sim --flash build/demo-flash.bin --events - --run-for 3000
