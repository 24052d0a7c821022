// Which timeline events bl_sim writes. The per-byte serial events
// (uart_rx, uart_tx: one per byte on the line) and the per-frame CAN
// events (can_rx, can_tx) drown everything else during an update, so by
// default every event except those is written.
#pragma once

#include <string>
#include <vector>

namespace blsim {

class EventFilter {
public:
    // The default: every event but uart_rx, uart_tx, can_rx and can_tx.
    EventFilter() = default;

    // Takes "all" (every event, the per-byte ones too) or a comma-separated
    // list of event names (see known_event_names). False with `error`
    // naming the offending item for an empty list, an empty item or an
    // unknown name; the filter is then unchanged.
    bool parse(const std::string& list, std::string& error);

    // Whether an event of this name is written.
    bool wants(const std::string& name) const;

    // Whether any per-byte serial event is written (when not, the serial
    // model need not record them at all).
    bool wants_uart_bytes() const;
    // Whether any per-frame CAN event is written (when not, the FDCAN model
    // need not record them).
    bool wants_can_frames() const;

private:
    enum class Mode { AllButUartBytes, All, Listed };
    Mode mode_ = Mode::AllButUartBytes;
    std::vector<std::string> listed_;
};

// The event names the board's models record, for --help and for checking
// a filter list: boot, reset, halt, app_start, led, flash_*, clock_fault,
// uart_rx, uart_tx, can_rx, can_tx, and the built-in peers' node_id_allocated,
// node_status, node_info.
const std::vector<std::string>& known_event_names();

}  // namespace blsim
