// The serial command protocol. One call of bootloader() is one protocol
// run: its state lives in a Session on the caller's stack, so every run
// starts unsynchronised and every host must identify again.
#include "bootloader/bl_protocol.h"

#include <cstring>

#include "board/board_config.h"
#include "bootloader/can.h"
#include "bootloader/crc.h"
#include "bootloader/support.h"
#include "os/ch.h"

namespace {

// Bytes on the wire.
constexpr uint8_t EndOfCommand = 0x20;
constexpr uint8_t ReplyLead = 0x12;
constexpr uint8_t ReplyDone = 0x10;
constexpr uint8_t ReplyFailed = 0x11;
constexpr uint8_t ReplyRefused = 0x13;

enum Opcode : uint8_t {
    CmdSync = 0x21,
    CmdGetInfo = 0x22,
    CmdEraseArea = 0x23,
    CmdProgram = 0x27,
    CmdReadBack = 0x28,
    CmdAreaCrc = 0x29,
    CmdReadOtp = 0x2A,
    CmdReadUid = 0x2B,
    CmdChipId = 0x2C,
    CmdChipText = 0x2E,
    CmdBoot = 0x30,
    CmdNoOp = 0x31,
    CmdSetSpeed = 0x33,
    CmdRefused = 0x34,
    CmdNoOpAlt = 0x35,
    CmdReadOtpAlt = 0x37,
};

enum InfoSubCode : uint8_t {
    InfoProtocolRevision = 1,
    InfoBoardType = 2,
    InfoBoardRevision = 3,
    InfoAreaSize = 4,
    InfoImageWords = 5,
    InfoExtFlashSize = 6,
};

constexpr uint32_t kProtocolRevision = 5;
// Sub-codes 1, 2 and 4 answered: the host knows what it is talking to.
constexpr uint8_t kGateInfoMask = 0x0b;
constexpr uint32_t kImageWordOffsets[] = {28, 32, 36, 40};

// Argument time-outs, in ms.
constexpr uint32_t kEocMs = 2;
constexpr uint32_t kSubCodeMs = 1000;
constexpr uint32_t kLengthMs = 50;
constexpr uint32_t kDataByteMs = 1000;
constexpr uint32_t kProgramEocMs = 200;
constexpr uint32_t kWordArgMs = 100;
constexpr uint32_t kBootEocMs = 1000;

// The slowest speed a host may ask for. The end byte of a command must
// arrive whole within kEocMs of the byte before it; a 10-bit frame at
// 9600 bit/s takes 1.04 ms, which leaves about half the window for the
// host's own gap between bytes. Below 5000 bit/s no end byte could ever
// arrive in time and the loader would refuse every later command.
constexpr uint32_t kMinSpeed = 9600;

// Pauses, in kernel ticks (µs): the host sees the reply before the change.
constexpr sysinterval_t kBootPause = 100000;
constexpr sysinterval_t kSpeedChangePause = 5000;

// LED number 1 marks command handling; it has no pin on this board.
constexpr uint32_t kActivityLed = 1;

constexpr uint32_t kLeadBytes = kLeadWordCount * 4;
constexpr uint32_t kChipTextBytes = 20;
constexpr uint32_t kFlashBufferBytes = 256;  // a length byte's worth of data
constexpr uint8_t kErasedByte = 0xFF;

// Receives the data of one program command; word-aligned for the stager.
uint32_t flash_buffer[kFlashBufferBytes / 4];
bool done_timer_init = false;

struct Session {
    uint32_t timeout_ms;         // the call's argument
    uint32_t active_timeout_ms;  // 0 = no time-out in effect
    bool synced;
    uint8_t info_seen;  // bit (c - 1) for each sub-code c answered
    bool erase_tried;
    uint32_t write_offset;  // area size until an erase succeeds
    uint32_t read_offset;
    uint32_t lead_words[kLeadWordCount];
};

// How a command ends. Done, Refused and Failed share their replies and
// their effect on the time-out (finish); the others need nothing more.
enum class Ending {
    Done,
    Refused,
    Failed,
    Replied,  // the command sent its own reply (set speed)
    Leave,    // the boot command: the run is over
    Dropped,  // no opcode: no reply at all
};

void send_status(uint8_t status) {
    uint8_t reply[2] = {ReplyLead, status};
    cout(reply, sizeof reply);
}

// Numbers travel least significant byte first; the CRC command feeds a
// word to crc32_small in that same order.
struct Le32 {
    uint8_t bytes[4];
};
Le32 le32(uint32_t w) { return {{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}}; }

void send_word(uint32_t w) {
    const Le32 le = le32(w);
    cout(le.bytes, sizeof le.bytes);
}

bool gate_open(const Session& s) { return s.synced && (s.info_seen & kGateInfoMask) == kGateInfoMask; }

void finish(Session& s, Ending e) {
    switch (e) {
        case Ending::Done:
            lock_bl_port();
            if (gate_open(s)) s.active_timeout_ms = 0;
            sync_response();
            break;
        case Ending::Refused:
            // Until an erase is tried, a host that stumbles does not hold the
            // loader: the window of the call applies again.
            if (!s.erase_tried) s.active_timeout_ms = s.timeout_ms;
            send_status(ReplyRefused);
            break;
        case Ending::Failed:
            send_status(ReplyFailed);
            break;
        default:
            break;
    }
}

uint32_t area_size() { return board_info.fw_size; }

Ending cmd_sync(Session& s) {
    if (!wait_for_eoc(kEocMs)) return Ending::Refused;
    s.synced = true;
    return Ending::Done;
}

void send_info(uint8_t sub) {
    switch (sub) {
        case InfoProtocolRevision:
            send_word(kProtocolRevision);
            break;
        case InfoBoardType:
            send_word(board_info.board_type);
            break;
        case InfoBoardRevision:
            send_word(board_info.board_rev);
            break;
        case InfoAreaSize:
            send_word(board_info.fw_size);
            break;
        case InfoImageWords:
            for (uint32_t off : kImageWordOffsets) send_word(flash_func_read_word(off));
            break;
        case InfoExtFlashSize:
            send_word(board_info.extf_size);
            break;
        default:
            break;
    }
}

Ending cmd_get_info(Session& s) {
    const int sub = cin(kSubCodeMs);
    if (sub < 0 || !wait_for_eoc(kEocMs)) return Ending::Refused;
    s.read_offset = 0;
    if (sub < InfoProtocolRevision || sub > InfoExtFlashSize) return Ending::Refused;
    send_info(static_cast<uint8_t>(sub));
    s.info_seen |= static_cast<uint8_t>(1u << (sub - 1));
    return Ending::Done;
}

// An erase that reached its end byte holds the loader from then on,
// whether it worked or not: the area is no longer what it was.
Ending erase_failed(Session& s) {
    s.erase_tried = true;
    s.active_timeout_ms = 0;
    return Ending::Failed;
}

Ending cmd_erase(Session& s) {
    if (!gate_open(s) || !wait_for_eoc(kEocMs)) return Ending::Refused;
    // A new image begins: words staged for the old one must not follow it.
    flash_write_discard();
    memset(s.lead_words, kErasedByte, sizeof s.lead_words);
    flash_set_keep_unlocked(true);
    led_set(led_state::steady_off);
    for (uint16_t i = 0; flash_func_sector_size(i) != 0; ++i) {
        if (!flash_func_erase_sector(i, false)) return erase_failed(s);
    }
    led_set(led_state::steady_on);
    for (uint32_t off = 0; off < area_size(); off += 4) {
        if (flash_func_read_word(off) != kErasedWord) {
            s.write_offset = off;
            return erase_failed(s);
        }
    }
    led_set(led_state::blink_fast);
    s.write_offset = 0;
    s.erase_tried = true;
    s.active_timeout_ms = 0;
    return Ending::Done;
}

// The first 32 bytes of the image stay in RAM until the boot command, so
// an upload cut short leaves blank lead words and is never started.
void hold_back_lead(Session& s, uint8_t* data, uint32_t n) {
    if (s.write_offset >= kLeadBytes) return;
    const uint32_t room = kLeadBytes - s.write_offset;
    const uint32_t k = n < room ? n : room;
    memcpy(reinterpret_cast<uint8_t*>(s.lead_words) + s.write_offset, data, k);
    memset(data, kErasedByte, k);
}

Ending cmd_program(Session& s) {
    if (!gate_open(s)) return Ending::Refused;
    led_set(led_state::steady_off);
    const int len = cin(kLengthMs);
    if (len < 0) return Ending::Refused;
    const uint32_t n = static_cast<uint32_t>(len);
    if (n % 4 != 0 || s.write_offset + n > area_size()) return Ending::Refused;
    uint8_t* data = reinterpret_cast<uint8_t*>(flash_buffer);
    for (uint32_t i = 0; i < n; ++i) {
        const int b = cin(kDataByteMs);
        if (b < 0) return Ending::Refused;
        data[i] = static_cast<uint8_t>(b);
    }
    if (!wait_for_eoc(kProgramEocMs)) return Ending::Refused;
    hold_back_lead(s, data, n);
    if (!flash_write_buffer(s.write_offset, flash_buffer, static_cast<uint8_t>(n / 4))) return Ending::Failed;
    s.write_offset += n;
    return Ending::Done;
}

Ending cmd_read_back(Session& s) {
    const int len = cin(kLengthMs);
    if (len < 0) return Ending::Refused;
    const uint32_t n = static_cast<uint32_t>(len);
    if (n % 4 != 0 || s.read_offset + n > area_size() || !wait_for_eoc(kEocMs)) return Ending::Refused;
    for (uint32_t off = s.read_offset; off < s.read_offset + n; off += 4) send_word(flash_func_read_word(off));
    s.read_offset += n;
    return Ending::Done;
}

// The CRC of the area as it will be after the boot command: held-back lead
// words count in place of the blank flash under them.
uint32_t area_crc(const Session& s) {
    const bool held = s.lead_words[0] != kErasedWord;
    uint32_t crc = 0;
    for (uint32_t off = 0; off < area_size(); off += 4) {
        const uint32_t w = (held && off < kLeadBytes) ? s.lead_words[off / 4] : flash_func_read_word(off);
        const Le32 le = le32(w);
        crc = crc32_small(crc, le.bytes, sizeof le.bytes);
    }
    return crc;
}

Ending cmd_area_crc(Session& s) {
    if (!wait_for_eoc(kEocMs) || !flash_write_flush()) return Ending::Refused;
    send_word(area_crc(s));
    return Ending::Done;
}

Ending read_word_query(uint32_t (*query)(uint32_t)) {
    uint32_t w = 0;
    if (cin_word(&w, kWordArgMs) != 0 || !wait_for_eoc(kEocMs)) return Ending::Refused;
    send_word(query(w));
    return Ending::Done;
}

Ending cmd_read_otp(Session&) { return read_word_query(flash_func_read_otp); }
Ending cmd_read_uid(Session&) { return read_word_query(flash_func_read_sn); }

Ending cmd_chip_id(Session&) {
    if (!wait_for_eoc(kEocMs)) return Ending::Refused;
    send_word(get_mcu_id());
    return Ending::Done;
}

Ending cmd_chip_text(Session&) {
    if (!wait_for_eoc(kEocMs)) return Ending::Refused;
    uint8_t text[kChipTextBytes];
    const uint32_t len = get_mcu_desc(sizeof text, text);
    send_word(len);
    cout(text, len);
    return Ending::Done;
}

Ending cmd_boot(Session& s) {
    if (!wait_for_eoc(kBootEocMs)) return Ending::Refused;
    if (!flash_write_flush()) return Ending::Failed;
    if (s.lead_words[0] != kErasedWord) {
        if (!flash_write_buffer(0, s.lead_words, kLeadWordCount)) return Ending::Failed;
        memset(s.lead_words, kErasedByte, sizeof s.lead_words);
    }
    sync_response();
    chThdSleep(kBootPause);
    return Ending::Leave;
}

Ending cmd_set_speed(Session& s) {
    if (!gate_open(s)) return Ending::Refused;
    uint32_t speed = 0;
    if (cin_word(&speed, kWordArgMs) != 0 || !wait_for_eoc(kEocMs)) return Ending::Refused;
    // A divisor the USART cannot hold would leave the host with no port,
    // a speed below the floor with a port no command can get through.
    if (speed < kMinSpeed || !port_baud_supported(speed)) return Ending::Refused;
    sync_response();
    chThdSleep(kSpeedChangePause);
    port_setbaud(speed);
    lock_bl_port();
    s.active_timeout_ms = 0;
    return Ending::Replied;
}

Ending cmd_no_op(Session&) { return Ending::Done; }
Ending cmd_refused(Session&) { return Ending::Refused; }

using Handler = Ending (*)(Session&);
struct Command {
    uint8_t opcode;
    Handler handler;
};
// Bytes not listed here are dropped without a reply.
constexpr Command kCommands[] = {
    {CmdSync, cmd_sync},        {CmdGetInfo, cmd_get_info},    {CmdEraseArea, cmd_erase},
    {CmdProgram, cmd_program},  {CmdReadBack, cmd_read_back},  {CmdAreaCrc, cmd_area_crc},
    {CmdReadOtp, cmd_read_otp}, {CmdReadOtpAlt, cmd_read_otp}, {CmdReadUid, cmd_read_uid},
    {CmdChipId, cmd_chip_id},   {CmdChipText, cmd_chip_text},  {CmdBoot, cmd_boot},
    {CmdNoOp, cmd_no_op},       {CmdNoOpAlt, cmd_no_op},       {CmdSetSpeed, cmd_set_speed},
    {CmdRefused, cmd_refused},
};

Ending dispatch(Session& s, int c) {
    for (const Command& cmd : kCommands) {
        if (cmd.opcode == c) return cmd.handler(s);
    }
    return Ending::Dropped;
}

void start_tick_timer() {
    if (done_timer_init) return;
    chVTObjectInit(&systick_vt);
    done_timer_init = true;
    chSysLock();
    if (chVTIsArmedI(&systick_vt)) chVTDoResetI(&systick_vt);
    chVTDoSetI(&systick_vt, kSysTickInterval, sys_tick_handler, nullptr);
    chSysUnlock();
}

// Returns the next command byte, or -1 once the window of the run expired.
// The countdown keeps running while CAN passes take the processor.
int wait_for_command(const Session& s) {
    for (;;) {
        if (s.active_timeout_ms != 0 && timer[kTimerStayResident] == 0) return -1;
        const int c = cin(0);
        if (c >= 0) return c;
        can_update();
    }
}

}  // namespace

bool wait_for_eoc(uint32_t timeout_ms) { return cin(timeout_ms) == EndOfCommand; }

void sync_response() { send_status(ReplyDone); }

void bootloader(uint32_t timeout_ms) {
    Session s = {};
    s.timeout_ms = timeout_ms;
    s.write_offset = area_size();
    memset(s.lead_words, kErasedByte, sizeof s.lead_words);
    flash_write_discard();
    start_tick_timer();
    if (timeout_ms != 0) timer[kTimerStayResident] = timeout_ms;
    s.active_timeout_ms = timeout_ms;
    // With no valid image the slow blink stays: it tells the user why.
    if (led_state != led_state::blink_slow) led_set(led_state::blink_fast);
    for (;;) {
        led_off(kActivityLed);
        const int c = wait_for_command(s);
        if (c < 0) return;
        led_on(kActivityLed);
        const Ending e = dispatch(s, c);
        if (e == Ending::Leave) return;
        finish(s, e);
    }
}
