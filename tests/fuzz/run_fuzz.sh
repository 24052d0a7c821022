#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build (build/fuzz) for a while and
# reports executions, executions per second and findings per target.
#
#   tests/fuzz/run_fuzz.sh [TARGET...]
#
# FUZZ_SECONDS   seconds per in-process target (default 60)
# FUZZ_EMU_SECONDS  seconds per emulator target (default 60)
# FUZZ_JOBS      targets run side by side (default 4)
# FUZZ_WORKERS   processes per target, sharing its corpus (default 1)
# FUZZ_REPORT=1  only report on the last run's logs
#
# Each target's corpus grows in build/fuzz/corpus/<target> (started from
# its seeds); a finding is kept in build/fuzz/findings/<target>/. Copy one
# that shows a fault into tests/fuzz/regressions/<target>/ with its fix.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz
bin=$build/fuzz
seconds=${FUZZ_SECONDS:-60}
emu_seconds=${FUZZ_EMU_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
workers=${FUZZ_WORKERS:-1}
all=(canard codecs slcan bl_image handoff image_check serial can emu_serial emu_can)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

seeds_of() { case $1 in emu_serial) echo serial ;; emu_can) echo can ;; *) echo "$1" ;; esac; }
dict_of() {
    case $1 in
    serial | emu_serial) echo "$root/tests/fuzz/dict/serial.dict" ;;
    slcan) echo "$root/tests/fuzz/dict/slcan.dict" ;;
    esac
}

run_one() {
    local t=$1 time=$seconds
    case $t in emu_*) time=$emu_seconds ;; esac
    local corpus=$build/corpus/$t findings=$build/findings/$t
    mkdir -p "$corpus" "$findings"
    cp -rn "$build/fuzz/seeds/$(seeds_of "$t")/." "$corpus/" 2>/dev/null
    local dict=$(dict_of "$t")
    local args=(-max_total_time="$time" -print_final_stats=1 -max_len=8192 -timeout=60
                -artifact_prefix="$findings/" "$corpus")
    [ -n "$dict" ] && args=(-dict="$dict" "${args[@]}")
    # Unicorn keeps memory to the end by design (its suppressions): a leak
    # check after every input would only slow the emulator targets down.
    case $t in emu_*) args=(-detect_leaks=0 "${args[@]}") ;; esac
    rm -f "$build/logs/$t.log" "$build/logs/$t".[0-9]*.log
    local w
    for w in $(seq 1 "$workers"); do
        (cd "$findings" && "$bin/fuzz_$t" "${args[@]}" >"$build/logs/$t.$w.log" 2>&1) &
    done
    wait
}

# Executions and their rate over a target's workers, from libFuzzer's
# final statistics in their logs.
stats_of() {
    local t=$1
    cat "$build/logs/$t.log" "$build/logs/$t".[0-9]*.log 2>/dev/null | awk '
        /^stat::number_of_executed_units:/ { e += $2; n++ }
        /^stat::average_exec_per_sec:/ { r += $2 }
        END { if (n) print e, r; else print "? ?" }'
}

mkdir -p "$build/logs"
running=0
[ "${FUZZ_REPORT:-0}" = 1 ] && targets_to_run=() || targets_to_run=("${targets[@]}")
for t in "${targets_to_run[@]}"; do
    [ -x "$bin/fuzz_$t" ] || { echo "fuzz: no program fuzz_$t (make fuzz builds them)" >&2; exit 2; }
    run_one "$t" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
printf '%-12s %14s %10s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
    read -r execs rate < <(stats_of "$t")
    found=$(find "$build/findings/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
    printf '%-12s %14s %10s %9s\n' "$t" "$execs" "$rate" "$found"
    [ "$found" -eq 0 ] || status=1
done
exit $status
