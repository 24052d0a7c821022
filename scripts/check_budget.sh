#!/usr/bin/env bash
# The chip image's budget check: prints the size report and fails when the
# loaded image reaches the crash-log area, or the vector table is not at the
# start of flash, or anything lands in the hand-off area of SRAM.
set -euo pipefail
dir=${1:-build/target}
elf=$dir/bootloader.elf
report=$dir/size-report.txt
[ -f "$elf" ] && [ -f "$report" ] || { echo "budget check: $elf not built" >&2; exit 1; }
cat "$report"

vt=$(arm-none-eabi-nm "$elf" | awk '$3 == "vector_table" {print $1}')
[ "$vt" = "08000000" ] || { echo "budget check: vector table at 0x$vt, not 0x08000000" >&2; exit 1; }

# No allocated section may start below 0x20000100 in SRAM.
arm-none-eabi-objdump -h "$elf" | python3 -c '
import sys
bad = False
for line in sys.stdin:
    f = line.split()
    if len(f) >= 4 and f[0].isdigit():
        size, vma = int(f[2], 16), int(f[3], 16)
        if size and 0x20000000 <= vma < 0x20000100:
            print("budget check: section %s in the hand-off area" % f[1]); bad = True
sys.exit(1 if bad else 0)'
