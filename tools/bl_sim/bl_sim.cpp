// bl_sim: the modelled board running the loader firmware, in real time,
// with its serial port on a pseudo-terminal, so host tools (bl_upload, a
// terminal) can talk to it as to a board on a USB serial adapter.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "can_port.h"
#include "cli.h"
#include "dbgmcu.h"
#include "emu_chip.h"
#include "event_filter.h"
#include "event_json.h"
#include "flash_ctrl.h"
#include "flash_file.h"
#include "handoff.h"
#include "machine.h"
#include "pacer.h"
#include "pty_port.h"
#include "tamp.h"

namespace {

constexpr char kProgram[] = "bl_sim";
// 36 KiB from the start of flash. It limits the size of a --loader file and is the range written
// back to the flash file after an ELF was loaded.
constexpr uint32_t kLoaderAreaSize = 0x9000;
constexpr uint32_t kDefaultBaud = 57600;
constexpr int kBootMagicRegister = 0;
// The boot magic that keeps the loader resident with no time-out.
constexpr uint32_t kStayResidentMagic = 0xb0070001;
// The longest stretch idle() runs before it looks again for a stop, a reset or a request by
// signal.
constexpr sim::Time kIdleStep = sim::ms(10);
constexpr sim::Time kNsPerMs = sim::ms(1);
constexpr double kUsPerS = 1e6;

const char kUsage[] =
    "usage: bl_sim --flash FILE [--loader FILE | --emulate ELF] [--serial PATH] [--events FILE|-]\n"
    "              [--events-filter KINDS] [--boot-magic HEX] [--exit-on app]\n"
    "              [--run-for MS] [--unpaced] [--quiet]\n"
    "              [--can PATH] [--can-bus SOCKET] [--can-log FILE] [--uid N]\n"
    "              [--can-stats FILE] [--can-fault FAULT]... [--uavcan-peers[=ID]]\n"
    "              [--handoff SERVER:OWN:PATH]\n"
    "       bl_sim --help | --version\n"
    "\n"
    "Runs the modelled board (STM32G4) with the loader firmware, paced to real\n"
    "time, until stopped with Ctrl-C or SIGTERM (exit 0).\n"
    "Every reset starts a new boot, as on the board. Once the loader starts the\n"
    "application (the app_start event shows its entry and stack pointer), the\n"
    "emulator (--emulate) executes the application itself on the same board:\n"
    "its LED, its CAN traffic, its watchdog reloads (or a watchdog reset when it\n"
    "stops) and its resets back into the loader. Without --emulate the\n"
    "application is NOT executed: the board idles from then on, as if the\n"
    "application ran and reloaded the watchdog, its CAN controller acknowledging\n"
    "frames on the bus (an app_idle event says so).\n"
    "\n"
    "  --flash FILE      the whole 256 KiB flash, loaded at start and written\n"
    "                    back as the board erases and programs it (a killed\n"
    "                    bl_sim loses nothing); created erased when missing;\n"
    "                    one bl_sim at a time (required)\n"
    "  --loader FILE     the chip image of the loader (build/target/bootloader.bin),\n"
    "                    copied into the loader area at start, so that a check of\n"
    "                    the flash file can show it was never touched\n"
    "  --emulate ELF     run the chip image itself (build/target/bootloader.elf)\n"
    "                    instruction by instruction on the emulator, on the same\n"
    "                    models, pseudo-terminal, flash file and events; its\n"
    "                    segments replace the loader area of the flash file\n"
    "                    (no --loader); every other option works as without it\n"
    "  --serial PATH     USART1 on a pseudo-terminal; PATH becomes a symlink to\n"
    "                    its slave end. The rate the host program sets on it is\n"
    "                    the rate of the host's end of the line: if it differs\n"
    "                    from the board's, bytes arrive garbled, as on a wire.\n"
    "                    One bl_sim a PATH (PATH.lock holds the claim)\n"
    "  --events FILE|-   the timeline as JSON lines (- for standard output), one\n"
    "                    object per event with t_us (virtual microseconds since\n"
    "                    power-on) and event: boot{cause}, led{on},\n"
    "                    app_start{entry,sp}, app_idle{reason}, reset{cause},\n"
    "                    halt{reason},\n"
    "                    flash_erase{addr,page}, flash_program{addr}, and the\n"
    "                    other kinds below\n"
    "  --events-filter KINDS\n"
    "                    which events --events writes: a comma-separated list\n"
    "                    of kinds, or 'all'. Default: all but uart_rx,\n"
    "                    uart_tx, can_rx and can_tx, which come once per byte\n"
    "                    on the line or frame on the bus. Kinds:\n"
    "                    boot reset halt app_start app_idle led flash_erase\n"
    "                    flash_program flash_lockout flash_power_loss clock_fault\n"
    "                    uart_rx{byte[,lost|fe]} uart_tx{byte}\n"
    "                    pacing_behind{lag_ms,count}: the board fell behind\n"
    "                    real time and the pacing restarted from now\n"
    "                    uart_host_drop{bytes,total}: bytes the board sent\n"
    "                    that the host program did not read in time\n"
    "                    can_rx{id,data[,ext,rtr],fifo|lost} can_tx{id,data[,ext,rtr]}\n"
    "                    node_id_allocated{unique_id,node_id}\n"
    "                    node_status{node_id,mode,health,status_code,uptime_s}\n"
    "                    node_info{node_id,name,unique_id}: what the built-in\n"
    "                    peers (--uavcan-peers) see on the bus\n"
    "                    slcan_refused{frames,total}: host frames the SLCAN\n"
    "                    adapter answered BEL\n"
    "                    slcan_stats{frames_from_host,frames_on_bus,not_acked,\n"
    "                    refused,frames_to_host,to_host_dropped,bus_load_pct}:\n"
    "                    what the adapter delivered, once a second while a\n"
    "                    host has its channel open, and at exit (counts since\n"
    "                    start; the load over the last period)\n"
    "                    can_fault{kind,count}: a --can-fault took effect\n"
    "                    can_errors{tx_errors,rx_errors,bus_off}: the board's\n"
    "                    FDCAN1 counted an error or went bus-off (totals)\n"
    "                    can_log{origin_us}: the --can-log times are origin_us\n"
    "                    plus t_us\n"
    "  --can PATH        the board's CAN bus (1 Mbit/s) on a USB-CAN adapter\n"
    "                    speaking SLCAN (Lawicel) on a pseudo-terminal; PATH\n"
    "                    becomes a symlink to its slave end (for slcan\n"
    "                    drivers, python-can's slcan interface).\n"
    "                    The host's baud setting is ignored; open with S8 (1\n"
    "                    Mbit/s) and O; no frames reach the host while the\n"
    "                    channel is closed, timestamps only after Z1. While\n"
    "                    open, the adapter acknowledges frames as a CAN node\n"
    "                    does. Its transmit queue holds 64 frames; while it is\n"
    "                    full the adapter stops reading, so the host's writes\n"
    "                    block (as on a USB adapter) instead of being refused.\n"
    "                    BEL answers malformed or refused commands only.\n"
    "                    One bl_sim a PATH (PATH.lock holds the claim)\n"
    "  --can-bus SOCKET  joins this board's bus with those of the other bl_sim\n"
    "                    processes given the same SOCKET (a Unix socket: the\n"
    "                    first one creates it), so several boards share one\n"
    "                    bus; give each its own --flash, --serial, --can and\n"
    "                    --uid. Frames cross with the time they ended on their\n"
    "                    sender's bus and contend here from then on, the\n"
    "                    other processes' nodes acting as one node. Paced only\n"
    "  --can-log FILE    every frame completed on the bus, in candump's log\n"
    "                    format ((seconds.micros) can0 ID#DATA), virtual time\n"
    "                    counted from the wall clock at start (printed, and\n"
    "                    in the can_log event: log time = origin + t_us).\n"
    "                    A frame is on\n"
    "                    the bus once acknowledged: with no open adapter and\n"
    "                    no other process and no --uavcan-peers, nobody\n"
    "                    acknowledges the board's frames and the log stays empty\n"
    "  --uavcan-peers[=ID]\n"
    "                    puts a UAVCAN node of bl_sim's own on the bus, with\n"
    "                    node ID ID (1..127, default 126), running a dynamic\n"
    "                    node-ID allocator (it grants 1..125) and a node\n"
    "                    monitor (it asks each new node GetNodeInfo): the\n"
    "                    board's node obtains its ID, and the node_id_allocated,\n"
    "                    node_status and node_info events show it. It answers\n"
    "                    in virtual time and acknowledges frames, paced or not\n"
    "  --can-stats FILE  the slcan_stats figures as one JSON object in FILE,\n"
    "                    replaced whole once a second and at exit\n"
    "  --can-fault FAULT a fault on the bus (may be given more than once):\n"
    "                    error-frames[:N] destroys the next N frames (any\n"
    "                    sender) with error frames; corrupt-board[:N] is a\n"
    "                    node that corrupts the board's next N frames;\n"
    "                    bus-off corrupts the board's frames until its\n"
    "                    controller is bus-off. Add @MS to act at MS ms of\n"
    "                    virtual time (default at once)\n"
    "  --handoff SERVER:OWN:PATH\n"
    "                    plants the application's hand-off record in SRAM\n"
    "                    before the first boot, which is then a software\n"
    "                    reset: the loader downloads PATH from the file\n"
    "                    server with node ID SERVER (1..127) as node OWN\n"
    "                    (0: allocated), as after an application asked it to\n"
    "  --uid N           the board's unique device ID (0x1FFF7590): word 0,\n"
    "                    the wafer X/Y coordinates, becomes N (decimal or 0x);\n"
    "                    lot and wafer number stay. Default 0x00450021\n"
    "  --boot-magic HEX  RTC backup register 0 before the first boot; that boot\n"
    "                    is then a software reset (as after an application that\n"
    "                    set the magic and reset), not a power-on\n"
    "  --exit-on app     exit 0 at the first app_start (1 if --run-for ends first)\n"
    "  --run-for MS      stop after MS ms of virtual time (exit 0)\n"
    "  --unpaced         do not wait for the wall clock (run as fast as possible)\n"
    "  --quiet           no messages but warnings and errors\n"
    "  --help, --version\n"
    "\n"
    "While it runs:\n"
    "  kill -USR1 PID    resets the board (a software reset, as SYSRESETREQ)\n"
    "  kill -USR2 PID    resets it into the loader: sets the boot magic\n"
    "                    0xb0070001 first, so the loader stays resident\n"
    "\n"
    "Messages go to standard error; a warning says when the board falls\n"
    "behind real time or the host program does not read what the board\n"
    "sends. Exit status: 0 when stopped or the run time is over (or the\n"
    "application started, with --exit-on app); 1 when a file cannot be used,\n"
    "or --exit-on app saw no start; 2 for wrong arguments.\n";

// What the command line asked for. The has_ flags tell an option that was given from one left out
// where the value cannot, as 0 is a valid --uid and a valid --boot-magic.
struct Options {
    std::string flash, loader, serial, events, emulate;
    blsim::CanOptions can;
    bool has_uid = false;
    uint32_t uid = 0;
    blsim::EventFilter filter;
    bool has_filter = false;
    bool has_magic = false;
    uint32_t magic = 0;
    bool has_handoff = false;
    HandoffRecord handoff{};
    bool exit_on_app = false;
    bool has_run_for = false;
    uint64_t run_for_ms = 0;
    bool paced = true;
    bool quiet = false;
};

// Written by the signal handlers and polled by the run, hence volatile sig_atomic_t, the type a
// handler may portably write. The handlers do nothing but set these; the work is done later,
// outside signal context.
volatile std::sig_atomic_t g_stop = 0;
// There is one slot: a second reset signal that arrives before the first was taken replaces it.
volatile std::sig_atomic_t g_request = blsim::Pacer::None;

void on_signal(int) { g_stop = 1; }
void on_reset_signal(int signal) { g_request = signal == SIGUSR2 ? blsim::Pacer::EnterLoader : blsim::Pacer::Reset; }

constexpr int kHexBase = 16;
constexpr char kPeersFlag[] = "--uavcan-peers";
constexpr char kPeersFlagWithId[] = "--uavcan-peers=";
constexpr int kDecimalBase = 10;

// Returns an empty string when the arguments are good, else the complaint.
std::string parse_args(int argc, char** argv, Options& o) {
    cli::ArgCursor args(argc, argv);
    while (!args.done()) {
        const std::string a = args.next();
        // Options whose value is stored as plain text are looked up here in one go; what is not
        // among them goes on to the chain below. Giving such an option twice keeps the last value.
        std::string* text = a == "--flash"       ? &o.flash
                            : a == "--loader"    ? &o.loader
                            : a == "--serial"    ? &o.serial
                            : a == "--events"    ? &o.events
                            : a == "--emulate"   ? &o.emulate
                            : a == "--can"       ? &o.can.slcan_path
                            : a == "--can-bus"   ? &o.can.bus_path
                            : a == "--can-log"   ? &o.can.log_path
                            : a == "--can-stats" ? &o.can.stats_path
                                                 : nullptr;
        if (text) {
            const char* v = args.value();
            if (!v) return a + " needs a value";
            *text = v;
            continue;
        }
        uint64_t n = 0;
        if (a == "--events-filter") {
            const char* v = args.value();
            if (!v) return a + " needs a list of event kinds, or 'all'";
            std::string err;
            if (!o.filter.parse(v, err)) return err;
            o.has_filter = true;
        } else if (a == "--boot-magic") {
            if (!cli::parse_unsigned(args.value(), kHexBase, UINT32_MAX, &n))
                return "--boot-magic needs a 32-bit hex number";
            o.has_magic = true;
            o.magic = uint32_t(n);
        } else if (a == "--can-fault") {
            const char* v = args.value();
            blsim::BusFault f;
            std::string err;
            if (!v || !blsim::parse_bus_fault(v, f, err)) return v ? err : a + " needs a fault";
            // Appended, not replaced, so --can-fault can be repeated to line up several faults.
            o.can.faults.push_back(f);
        } else if (a == "--handoff") {
            const char* v = args.value();
            std::string err;
            if (!v || !blsim::parse_handoff(v, o.handoff, err)) return v ? err : a + " needs SERVER:OWN:PATH";
            o.has_handoff = true;
        } else if (a == "--uid") {
            if (!cli::parse_number(args.value(), UINT32_MAX, &n)) return "--uid needs a 32-bit number";
            o.has_uid = true;
            o.uid = uint32_t(n);
        } else if (a == "--exit-on") {
            const char* v = args.value();
            // A missing value and a wrong one draw the same complaint; the null test has to come
            // first because strcmp() needs a string.
            if (!v || std::strcmp(v, "app") != 0) return "--exit-on takes only 'app'";
            o.exit_on_app = true;
        } else if (a == "--run-for") {
            // Zero is refused because the run would be over before the first boot. The upper limit
            // of 32 bits allows about 49 days of virtual time.
            if (!cli::parse_unsigned(args.value(), kDecimalBase, UINT32_MAX, &n) || n == 0) {
                return "--run-for needs a positive number of ms";
            }
            o.has_run_for = true;
            o.run_for_ms = n;
        } else if (a == kPeersFlag || a.rfind(kPeersFlagWithId, 0) == 0) {
            // sizeof counts the terminating zero, hence the minus one: "--uavcan-peers=42" leaves
            // "42". Without an ID the default is turned into text so that both forms pass the same
            // check.
            const std::string id =
                a == kPeersFlag ? std::to_string(blsim::kDefaultPeersNodeId) : a.substr(sizeof kPeersFlagWithId - 1);
            // The limit of 255 makes the later cast to uint8_t lossless; valid_peers_node_id()
            // then narrows the range to real node IDs.
            if (!cli::parse_number(id.c_str(), UINT8_MAX, &n) || !blsim::valid_peers_node_id(n)) {
                return std::string(kPeersFlag) + "=ID needs a node ID of 1..127";
            }
            o.can.peers_node_id = uint8_t(n);
        } else if (a == "--unpaced") {
            o.paced = false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            return "unknown argument " + a;
        }
    }
    // Set after the loop so that it is filled in with or without --uid. The option replaces word 0
    // alone; the other two words keep their defaults.
    o.can.uid = {o.has_uid ? o.uid : sim::dbgmcu::kDefaultUid[0], sim::dbgmcu::kDefaultUid[1],
                 sim::dbgmcu::kDefaultUid[2]};
    // Rules between options are checked once the whole line is read, so the order in which they
    // were given does not matter.
    if (o.flash.empty()) return "--flash FILE is required";
    if (!o.emulate.empty() && !o.loader.empty()) return "--emulate runs the loader from its ELF: no --loader";
    if (!o.can.stats_path.empty() && o.can.slcan_path.empty()) return "--can-stats needs --can PATH (the adapter)";
    if (o.has_filter && o.events.empty()) return "--events-filter needs --events FILE|-";
    if (!o.can.bus_path.empty() && !o.paced) return "--can-bus needs paced time: the processes share the wall clock";
    // Both paths become symlinks to a pseudo-terminal, and one path cannot lead to two of them.
    if (!o.can.slcan_path.empty() && o.can.slcan_path == o.serial) return "--can and --serial need two paths";
    return {};
}

int fail(const std::string& text) { return cli::fail(kProgram, text); }

// A reset that a model requested while no firmware ran (a watchdog expiry
// after a halt); seen through the timeline, since no run can end.
bool g_idle_reset = false;
sim::ResetCause g_idle_reset_cause = sim::ResetCause::Software;

// The flash model reports each erase and program; the flash file gets the
// bytes at the pacer's next slice.
constexpr uint32_t kDoubleWordBytes = 8;

// Takes the place of the change from the text of the event. A program event at 0x08009008 marks 8
// bytes at offset 0x9008; an erase marks a whole page from its address.
void note_flash_change(const sim::Event& e, blsim::FlashFile& file) {
    const bool erase = e.name == "flash_erase";
    if (!erase && e.name != "flash_program") return;
    uint64_t addr = 0;
    // An address below the flash would wrap around in the unsigned subtraction and mark a place
    // far outside the file.
    if (!cli::parse_number(e.get("addr").c_str(), UINT32_MAX, &addr) || addr < sim::mem::kFlashBase) return;
    file.mark(size_t(addr - sim::mem::kFlashBase), erase ? sim::FlashCtrl::kPageSize : kDoubleWordBytes);
}

// While firmware runs, a reset ends that run and run_board() learns of it from the result, so it
// must not be noted here a second time. Causes other than the watchdog count as a software reset.
void note_idle_reset(const sim::Event& e, const sim::Runner& r) {
    if (e.name != "reset" || r.running()) return;
    g_idle_reset = true;
    g_idle_reset_cause = e.get("cause") == "watchdog" ? sim::ResetCause::Watchdog : sim::ResetCause::Software;
}

// Lets virtual time run with no firmware (after a halt) until stopped, the
// limit, or a reset (a model's or a signal's).
void idle(sim::Runner& r, sim::Time limit, blsim::Pacer& pacer) {
    // Clears a reset left over from an earlier idle period, which would otherwise end this one
    // before it began.
    g_idle_reset = false;
    while (!g_stop && !g_idle_reset && r.now() < limit) {
        // With no firmware there is no run that a signal's request could end, so it is taken here
        // and turned into a software reset.
        if (pacer.take_request()) {
            g_idle_reset = true;
            g_idle_reset_cause = sim::ResetCause::Software;
            return;
        }
        // The last step is cut short to land on the limit: at 20 ms with a limit of 25 ms it is 5
        // ms, not 10.
        const sim::Time step = limit - r.now() < kIdleStep ? limit - r.now() : kIdleStep;
        r.idle_until(r.now() + step);
    }
}

// Why the run ended. simulate() takes the closing message from it and, with --exit-on app, the
// exit status.
enum class Outcome { Stopped, LimitReached, AppStarted };

// Warnings with the totals of the whole run, printed even with --quiet. The caller takes the
// figures while the port still exists.
void report_can(const blsim::CanPortStats& s) {
    if (s.log_failed) std::fprintf(stderr, "bl_sim: warning: the CAN log could not be written in full\n");
    if (s.frames_refused) {
        std::fprintf(stderr, "bl_sim: warning: the SLCAN adapter refused %llu frame(s) of the host in all\n",
                     static_cast<unsigned long long>(s.frames_refused));
    }
    if (!s.frames_to_host_dropped && !s.packets_dropped) return;
    std::fprintf(stderr,
                 "bl_sim: warning: %llu CAN frame(s) the SLCAN host did not read and %llu the bus socket could not "
                 "pass on were dropped\n",
                 static_cast<unsigned long long>(s.frames_to_host_dropped),
                 static_cast<unsigned long long>(s.packets_dropped));
}

// One boot after another, as the board does after each reset; after an
// application start the application runs on (the emulator executes it, the
// host runner idles in its place) until it resets.
// Where the runner does not execute the application, a stand-in for its
// CAN controller acknowledges frames meanwhile.
Outcome run_board(sim::Runner& r, bool emulated, sim::ResetCause cause, sim::Time limit, const Options& o,
                  blsim::Pacer& pacer, blsim::CanPort* can) {
    for (;;) {
        // The limit is a point in virtual time, not a length, so the same value is passed to each
        // boot and all boots together share the one run time.
        sim::BootEnd end = r.boot(cause, limit);
        if (end.kind == sim::BootEnd::AppStarted) {
            // Returns before run_app(), so with --exit-on app none of the application is executed
            // or idled through.
            if (o.exit_on_app) return Outcome::AppStarted;
            if (can) can->set_app_running(!emulated);
            // The result replaces that of the boot, so the tests below treat an application that
            // resets or halts just like a loader that does.
            end = r.run_app(limit);
            if (can) can->set_app_running(false);
        }
        // When the run ended in a reset, this also sets the cause that the next boot is given.
        if (sim::reset_cause_after(end.kind, &cause)) continue;
        // A stop by signal also ends a run as a time limit; g_stop tells the two apart.
        if (end.kind == sim::BootEnd::TimeLimit) return g_stop ? Outcome::Stopped : Outcome::LimitReached;
        // What remains is a run that ended neither by a reset nor by the limit, such as a halt.
        // The board stays powered and its models go on, so a watchdog can still bring it back.
        if (!o.quiet) {
            std::fprintf(stderr, "bl_sim: run ended: %s %s; the board idles\n", sim::end_name(end.kind),
                         end.reason.c_str());
        }
        idle(r, limit, pacer);
        // idle() came back without a reset, so it was the stop signal or the limit that ended it.
        if (!g_idle_reset) return g_stop ? Outcome::Stopped : Outcome::LimitReached;
        cause = g_idle_reset_cause;
    }
}

// The loader into the flash: the chip image's segments on the emulator
// (--emulate), the loader file on the host runner (--loader), or what the
// flash file holds.
bool place_loader(const Options& o, emu::EmuChip* chip, blsim::FlashFile& flash, std::string& error) {
    if (chip) {
        if (!chip->load(o.emulate, &error)) {
            error = o.emulate + ": " + error;
            return false;
        }
        // The whole loader area is marked, not just the bytes of the segments, so the file takes
        // over everything the area holds after loading. Flushing at once puts it on disk before
        // the first boot.
        flash.mark(0, kLoaderAreaSize);
        return flash.flush(error);
    }
    // Without a loader file the area stays as the flash file had it.
    if (o.loader.empty()) return true;
    std::vector<uint8_t> loader;
    if (!blsim::read_loader(o.loader, kLoaderAreaSize, loader, error)) return false;
    // Reached only without the emulator, so the host machine is the board in use. read_loader() is
    // given the size of the area, the bound this copy relies on.
    std::memcpy(sim::machine().flash(), loader.data(), loader.size());
    flash.mark(0, loader.size());
    return flash.flush(error);
}

// Sets up one run, executes it and takes it down again. The order counts in both directions: the
// flash file is loaded before the loader is placed over it, the event callback is in place before
// the first boot, and at the end the objects go in an order in which none is still used by
// another. The result is the exit status of the program.
int simulate(const Options& o) {
    // The host runner (the firmware compiled for the host) or, with
    // --emulate, the chip image on the emulator; the rest is the same.
    std::unique_ptr<emu::EmuChip> chip;
    // The two runners share an interface, and everything from here on works through r. chip stays
    // null on the host runner, which is how later code tells which one is in use.
    sim::Runner* runner = &sim::machine();
    if (o.emulate.empty()) {
        sim::machine().power_on_fresh();
    } else {
        chip = std::make_unique<emu::EmuChip>();
        runner = chip.get();
    }
    sim::Runner& r = *runner;
    if (o.has_uid) r.board().dbgmcu.set_unique_id(o.can.uid[0], o.can.uid[1], o.can.uid[2]);

    std::string error;
    // Ties the file to the board's flash array and fills the array from it. It has to come before
    // place_loader(), since loading the file afterwards would overwrite the new loader.
    auto flash = blsim::FlashFile::open(o.flash, r.board().flash.data(), sim::mem::kFlashSize, error);
    if (!flash) return fail(error);
    if (!place_loader(o, chip.get(), *flash, error)) return fail(error);

    std::FILE* events = nullptr;
    if (o.events == "-") {
        events = stdout;
    } else if (!o.events.empty()) {
        events = std::fopen(o.events.c_str(), "w");
        if (!events) return fail("cannot write " + o.events + ": " + std::strerror(errno));
    }
    // One event for a byte or frame is costly, so the models are told to record them only when
    // there is an output and the filter lets them through.
    r.board().usart1.record_timeline = events && o.filter.wants_uart_bytes();
    r.board().fdcan1.record_frames(events && o.filter.wants_can_frames());
    // Shared by the board, the CAN port and the pacer, so their events pass the same filter and
    // end up in the same stream. Without --events it does nothing.
    const auto write_event = [events, &o](const sim::Event& e) {
        if (events && o.filter.wants(e.name)) blsim::write_event_line(events, e);
    };
    blsim::FlashFile* file = flash.get();
    // Installed even without --events: the flash file learns from it what changed, and idle()
    // learns that a model asked for a reset. Either would go unseen without it.
    r.set_on_event([write_event, file, &r](const sim::Event& e) {
        write_event(e);
        note_flash_change(e, *file);
        note_idle_reset(e, r);
    });

    std::unique_ptr<blsim::PtyPort> port;
    if (!o.serial.empty()) {
        port = blsim::PtyPort::open(o.serial, kDefaultBaud, error);
        if (!port) return fail(error);
        if (!o.quiet) std::fprintf(stderr, "bl_sim: USART1 on %s (%s)\n", o.serial.c_str(), port->slave_name().c_str());
    }

    std::unique_ptr<blsim::CanPort> can;
    // The CAN port is opened only if an option needs it; the code below and run_board() accept a
    // null pointer in its place.
    if (o.can.any()) {
        can = blsim::CanPort::open(r, o.can, error);
        if (!can) return fail(error);
        can->note = write_event;
        if (!o.quiet && !o.can.slcan_path.empty()) {
            std::fprintf(stderr, "bl_sim: CAN adapter (SLCAN) on %s (%s)\n", o.can.slcan_path.c_str(),
                         can->slave_name().c_str());
        }
        if (!o.quiet && !o.can.log_path.empty()) {
            std::fprintf(stderr, "bl_sim: CAN log %s: times are %.6f s (the wall clock at start) plus virtual time\n",
                         o.can.log_path.c_str(), double(can->log_origin_us()) / kUsPerS);
        }
        if (!o.can.log_path.empty()) {
            // No model produces this event, so it is built by hand. It gives a reader of the
            // events the origin needed to match them with the times in the CAN log.
            sim::Event e;
            e.t = r.now();
            e.name = "can_log";
            e.fields = {{"origin_us", std::to_string(can->log_origin_us()), false}};
            write_event(e);
        }
        if (!o.quiet && o.can.peers_node_id != 0) {
            std::fprintf(stderr, "bl_sim: UAVCAN allocator and monitor on the bus as node %u\n",
                         unsigned(o.can.peers_node_id));
        }
    }

    // The pacer receives plain pointers to the serial port, the flash file and the two signal
    // variables. It does not show here as an owner, so the port and the file must stay alive while
    // it is a source of the runner.
    blsim::Pacer pacer(r, port.get(), flash.get(), o.paced, &g_stop, &g_request);
    pacer.note = write_event;
    if (can) pacer.on_slice = [&can] { can->service(); };
    pacer.on_request = [&o, &r](blsim::Pacer::Request request) {
        // The magic goes into the backup register as part of the request, so the boot that follows
        // the reset finds it there and the loader stays resident. A plain reset leaves the
        // register as it is.
        if (request == blsim::Pacer::EnterLoader) r.board().tamp.set_backup(kBootMagicRegister, kStayResidentMagic);
        if (!o.quiet) {
            std::fprintf(stderr, "bl_sim: reset%s by signal\n",
                         request == blsim::Pacer::EnterLoader ? " into the loader" : "");
        }
    };
    // From here on the pacer takes part in the run: it holds virtual time to the wall clock,
    // passes signals on and services the CAN port at its slices.
    r.add_source(&pacer);

    sim::ResetCause first = sim::ResetCause::Power;
    // The register is set before the first boot, and that boot is given as a software reset,
    // because a magic left by an application would come with one and not with a power-on.
    if (o.has_magic) {
        r.board().tamp.set_backup(kBootMagicRegister, o.magic);
        first = sim::ResetCause::Software;
    }
    // The application leaves its record and resets: a software reset.
    if (o.has_handoff) {
        blsim::plant_handoff(o.handoff, r.board().sram.ptr(kHandoffRecordAddress, kHandoffRecordSize));
        first = sim::ResetCause::Software;
    }
    // Without --run-for the limit is never reached, so the run ends by a signal or, with --exit-on
    // app, by an application start.
    const sim::Time limit = o.has_run_for ? sim::ms(o.run_for_ms) : sim::kNever;
    const Outcome outcome = run_board(r, chip != nullptr, first, limit, o, pacer, can.get());

    // The pacer and the callback are detached first, because they refer to the port, the CAN port
    // and the event file that are taken down next.
    r.remove_source(&pacer);
    r.set_on_event(nullptr);
    // Read before the port is destroyed, as the count goes with it; the warning that uses it is
    // printed further down.
    const uint64_t dropped = port ? port->dropped() : 0;
    port.reset();
    if (can) report_can(can->stats());
    can.reset();  // its last slcan_stats still go to the events
    // Closed after the CAN port is gone, since that still writes a last event. Standard output is
    // not closed, as it was not opened here.
    if (events && events != stdout) std::fclose(events);
    // Writes the whole flash once more at the end. If that fails the exit status is 1 even though
    // the run itself went well, because the file may not show what the board holds.
    if (!flash->save_all(error)) return fail(error);
    // Printed with --quiet too: both figures mean that a host program may have seen different
    // timing, or fewer bytes, than the board produced.
    if (pacer.times_behind() || dropped) {
        std::fprintf(stderr, "bl_sim: warning: fell behind real time %llu time(s); %llu byte(s) to the host dropped\n",
                     static_cast<unsigned long long>(pacer.times_behind()), static_cast<unsigned long long>(dropped));
    }
    if (!o.quiet) {
        std::fprintf(stderr, "bl_sim: %s at %llu ms of virtual time%s; flash saved to %s\n",
                     outcome == Outcome::AppStarted ? "application started"
                     : outcome == Outcome::Stopped  ? "stopped"
                                                    : "run time over",
                     static_cast<unsigned long long>(r.now() / kNsPerMs), chip ? " (emulated)" : "", o.flash.c_str());
        if (chip) {
            std::fprintf(stderr, "bl_sim: the emulator ran %llu instructions and took %llu exceptions\n",
                         static_cast<unsigned long long>(chip->runner.instructions()),
                         static_cast<unsigned long long>(chip->runner.exceptions_taken()));
        }
    }
    // A stop by the user is not a failure, so only a run time that ended without an application
    // start gives exit status 1.
    if (o.exit_on_app && outcome != Outcome::AppStarted && outcome != Outcome::Stopped) {
        return fail("no application start within " + std::to_string(o.run_for_ms) + " ms");
    }
    return 0;
}

}  // namespace

// Reads the arguments, installs the signal handlers and hands over to simulate(). A complaint or a
// request such as --help ends the program before a handler is set or a file touched.
int main(int argc, char** argv) {
    Options o;
    const std::optional<int> ended =
        cli::prologue(argc, argv, {kProgram, kUsage}, [&] { return parse_args(argc, argv, o); });
    if (ended) return *ended;
    // The structure is zeroed, so SA_RESTART is not set: an interruptible system call that is
    // waiting returns with EINTR, and the loop around it gets to see g_stop.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The reset signals have their own handler, which needs the signal number to tell a plain
    // reset from one into the loader.
    struct sigaction reset {};
    reset.sa_handler = on_reset_signal;
    sigaction(SIGUSR1, &reset, nullptr);
    sigaction(SIGUSR2, &reset, nullptr);
    // Writing to a pipe or socket whose reader has gone, as with --events - into a program that
    // quit, would otherwise kill the process before the flash is saved. With the signal ignored
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    return simulate(o);
}
