// FDCAN1 model (registers at 0x40006400, message RAM at 0x4000A400), from
// RM0440 chapter 44 (operating modes §44.3.2, error states and bus-off
// §44.3.5, registers §44.4), in classic CAN operation on a CanBus.
//
// - Message RAM: FDCAN1's fixed G4 layout (filters, Rx FIFO 0 and 1 of 3
//   elements, Tx event FIFO, 3 Tx buffers; 72-byte Rx/Tx elements), plain
//   memory as the software writes it. Received elements are written with
//   R0 = XTD/RTR/ID (a standard identifier in bits 28:18), R1 = DLC, FDF,
//   BRS, ANMF; Tx elements are read when their transmission starts.
// - CCCR: INIT (set at reset, by software, and by the hardware at bus-off),
//   CCE (settable only with INIT; setting it empties every FIFO and queue
//   status; cleared with INIT), CSR/CSA. The protected registers (DBTP,
//   NBTP, TEST, RWD, TSCC, TOCC, TDCR, RXGFC, XIDAM, TXBC and the protected
//   CCCR bits) take writes only with INIT and CCE; others are ignored and
//   counted. TXBAR and TXBCR take writes only with CCE clear.
// - NBTP gives the bit time on the bus: (NBRP+1) x (3 + NTSEG1 + NTSEG2)
//   kernel clocks, at the rate set_kernel_clock's source gives now (the
//   board's: RCC_CCIPR.FDCANSEL; none set: 16 MHz). Without a kernel clock
//   the node takes no part in bus traffic. Leaving INIT, the node joins
//   after 11 recessive bit times; FD operation is not modelled (FDOE
//   frames are sent classic, FD frames received are protocol errors).
// - Tx FIFO (TXBC.TFQM = 0): TXFQS free level, get and put index, full;
//   TXBAR adds requests (ignored for a buffer already pending; clears its
//   TXBTO/TXBCF), TXBRP pending, TXBTO done, TXBCR cancels (TXBCF; a frame
//   on the bus finishes first: TXBTO if it got through), CCCR.DAR: no retry.
//   The FIFO holds the buffers from the get index to the put index: a
//   cancel at the get index moves it to the next pending buffer; a cancel
//   behind it changes neither index nor the free level (the FIFO stays
//   full until the head leaves, and the get index then skips the buffers
//   no longer pending). Requests enter at the put index.
//   The queue mode sends the lowest identifier first (the lower buffer on
//   a tie).
// - Rx FIFO 0/1: fill level, get and put index, full, message lost (in
//   blocking mode the new frame is dropped, in overwrite mode the oldest is
//   replaced); FnAI acknowledges up to an element. RXGFC: frames go where
//   ANFS/ANFE say (reset: FIFO 0), RRFS/RRFE reject remote frames; filter
//   elements are not evaluated.
// - IR (rc_w1) flags are set whatever IE says; the two interrupt lines
//   (IRQ 21 and 22) follow IE, ILS (7 groups) and ILE. TC needs the
//   buffer's TXBTIE bit, TCF its TXBCIE bit.
// - ECR: TEC, REC (7 bits, RP), CEL counts errors and is cleared by a read.
//   PSR: LEC (7 after a read), ACT, EP, EW, BO. TEC above 255 is bus-off:
//   INIT set by the hardware, IR.BO; after software clears INIT the node
//   waits for 128 x 11 recessive bit times of bus, then TEC and REC are 0,
//   BO clears and IR.BO is set again.
// - Clock and reset come from RCC through set_clocked() and
//   peripheral_reset(); unclocked, registers read 0 and ignore writes.
// - Timeline (when asked for): "can_tx" {id, data} at a completed
//   transmission, "can_rx" {id, data, fifo} at a stored frame, with "lost"
//   instead of the FIFO when it was full.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "can_bus.h"
#include "model_context.h"
#include "peripheral.h"

namespace sim {

namespace fdcan {
constexpr uint32_t kBase = 0x40006400, kSize = 0x400;
constexpr uint32_t kRamBase = 0x4000A400, kRamSize = 0x350;
constexpr int kIrqLine0 = 21, kIrqLine1 = 22;
constexpr uint64_t kKernelClockHz = 16000000;  // without a clock source
constexpr uint32_t CREL = 0x000, ENDN = 0x004, DBTP = 0x00C, TEST = 0x010, RWD = 0x014, CCCR = 0x018, NBTP = 0x01C,
                   TSCC = 0x020, TSCV = 0x024, TOCC = 0x028, TOCV = 0x02C, ECR = 0x040, PSR = 0x044, TDCR = 0x048,
                   IR = 0x050, IE = 0x054, ILS = 0x058, ILE = 0x05C, RXGFC = 0x080, XIDAM = 0x084, HPMS = 0x088,
                   RXF0S = 0x090, RXF0A = 0x094, RXF1S = 0x098, RXF1A = 0x09C, TXBC = 0x0C0, TXFQS = 0x0C4,
                   TXBRP = 0x0C8, TXBAR = 0x0CC, TXBCR = 0x0D0, TXBTO = 0x0D4, TXBCF = 0x0D8, TXBTIE = 0x0DC,
                   TXBCIE = 0x0E0, TXEFS = 0x0E4, TXEFA = 0x0E8, CKDIV = 0x100;
// Message RAM sections (offsets from kRamBase).
constexpr uint32_t kRamRxFifo0 = 0x0B0, kRamRxFifo1 = 0x188, kRamTxBuffers = 0x278, kElementSize = 72;
}  // namespace fdcan

struct FdcanStats {
    uint64_t frames_sent = 0;
    uint64_t frames_received = 0;  // stored in a FIFO
    uint64_t messages_lost = 0;    // dropped by a full FIFO
    uint64_t tx_errors = 0;
    uint64_t rx_errors = 0;
    uint64_t bus_off_entries = 0;
    uint64_t ignored_writes = 0;  // protected registers outside configuration
};

class Fdcan : public CanNode {
public:
    explicit Fdcan(ModelContext& ctx);
    Fdcan(const Fdcan&) = delete;
    Fdcan& operator=(const Fdcan&) = delete;

    // The two register blocks a runner maps: the controller's registers
    // (with the model's events) and the message RAM.
    Peripheral& registers() { return regs_; }
    Peripheral& message_ram() { return ram_; }

    // Joins `bus` (or leaves any with nullptr).
    void attach(CanBus* bus);
    void set_clocked(bool on) { clocked_ = on; }
    bool clocked() const { return clocked_; }
    // The RCC reset pulse: registers to their reset values.
    void peripheral_reset();
    // Where the kernel clock comes from, asked at each use (Hz, 0: stopped).
    void set_kernel_clock(std::function<uint64_t()> source) { kernel_clock_ = std::move(source); }
    void record_frames(bool on) { record_ = on; }

    const FdcanStats& stats() const { return stats_; }
    const CanErrorCounters& counters() const { return counters_; }
    // Nominal bit rate NBTP gives now (bit/s, truncated).
    uint64_t bitrate() const;
    bool bus_off() const { return bus_off_; }

    // CanNode
    std::string node_name() const override { return "FDCAN1"; }
    uint64_t bus_bit_ps(Time now) const override;
    Time tx_ready_time() const override;
    CanWireFrame tx_frame() override;
    void tx_done(Time t) override;
    void tx_failed(Time t, CanError e) override;
    void rx_frame(Time t, const CanWireFrame& f) override;
    void rx_error(Time t, CanError e) override;
    void bus_activity(Time start, Time end) override;

private:
    class Regs : public Peripheral {
    public:
        Regs(ModelContext& c, Fdcan& m) : Peripheral(c, "FDCAN1", fdcan::kBase, fdcan::kSize), m_(m) {}
        uint32_t read(uint32_t offset, Width) override { return m_.read_reg(offset); }
        void write(uint32_t offset, uint32_t value, Width) override { m_.write_reg(offset, value); }
        void reset(ResetKind) override { m_.peripheral_reset(); }
        Time next_event() const override { return m_.next_event(); }
        void on_time(Time now) override { m_.on_time(now); }

    private:
        Fdcan& m_;
    };
    class Ram : public Peripheral {
    public:
        Ram(ModelContext& c, Fdcan& m) : Peripheral(c, "FDCAN1_RAM", fdcan::kRamBase, fdcan::kRamSize), m_(m) {}
        uint32_t read(uint32_t offset, Width w) override;
        void write(uint32_t offset, uint32_t value, Width w) override;
        void reset(ResetKind kind) override;

    private:
        Fdcan& m_;
    };
    struct RxFifo {
        uint32_t fill = 0, get = 0, put = 0;
    };

    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_cccr(uint32_t value);
    void write_protected(uint32_t* reg, uint32_t value);
    bool configuring() const;
    void flush_queues();
    void leave_init(Time now);
    void enter_bus_off(Time now);
    void add_requests(uint32_t bits);
    void cancel_requests(uint32_t bits);
    void remove_pending(uint32_t index);
    void leave_fifo_head();
    bool fifo_mode() const;
    uint32_t fifo_put() const;
    int next_tx_index() const;
    uint32_t txfqs() const;
    uint32_t rxfs(int n) const;
    void acknowledge(int n, uint32_t index);
    void store(int n, const CanWireFrame& f);
    void note_error(CanError e);
    void note_state_change(bool was_passive, bool was_warning);
    void set_ir(uint32_t bits);
    void update_irq();
    uint32_t ram_word(uint32_t offset) const;
    void set_ram_word(uint32_t offset, uint32_t value);
    uint64_t bit_ps() const;
    Time next_event() const;
    void on_time(Time now);
    void note_frame(const char* name, const CanWireFrame& f, const char* where);

    ModelContext& ctx_;
    Regs regs_;
    Ram ram_;
    std::vector<uint8_t> mem_;
    CanBus* bus_ = nullptr;
    bool clocked_ = true;
    std::function<uint64_t()> kernel_clock_;
    bool record_ = false;

    uint32_t cccr_ = 0, nbtp_ = 0, dbtp_ = 0, test_ = 0, rwd_ = 0, tscc_ = 0, tocc_ = 0, tdcr_ = 0;
    uint32_t ir_ = 0, ie_ = 0, ils_ = 0, ile_ = 0, rxgfc_ = 0, xidam_ = 0, txbc_ = 0;
    uint32_t txbrp_ = 0, txbto_ = 0, txbcf_ = 0, txbtie_ = 0, txbcie_ = 0, cel_ = 0, lec_ = 0;
    RxFifo rx_[2];
    uint32_t tx_get_ = 0;            // TFGI: the next buffer to leave (FIFO mode)
    uint32_t tx_fill_ = 0;           // buffers from TFGI to TFQPI, pending or cancelled
    int in_flight_ = -1;             // buffer on the bus now
    uint32_t cancel_in_flight_ = 0;  // cancellation requested while on the bus
    CanErrorCounters counters_;
    bool bus_off_ = false;
    bool recovering_ = false;
    Time join_at_ = kNever;  // when the node takes part in bus traffic
    Time recovery_end_ = kNever;
    FdcanStats stats_;
};

}  // namespace sim
