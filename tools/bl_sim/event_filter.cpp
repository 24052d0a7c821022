/*
 * Decides by name which timeline events get written. parse() turns the option's text into a mode
 * and, for a list, the accepted names; wants() answers from that mode, and the two group queries
 * go through wants(), so they cannot disagree with it. Until a parse() succeeds, the default mode
 * applies.
 */
#include "event_filter.h"

#include <algorithm>

namespace blsim {

namespace {

constexpr char kAll[] = "all";
constexpr char kUartRx[] = "uart_rx";
constexpr char kUartTx[] = "uart_tx";
constexpr char kCanRx[] = "can_rx";
constexpr char kCanTx[] = "can_tx";

// One event per byte on the serial line or per frame on the CAN bus.
bool is_per_unit(const std::string& name) {
    return name == kUartRx || name == kUartTx || name == kCanRx || name == kCanTx;
}

bool known(const std::string& name) {
    const auto& names = known_event_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<std::string>& known_event_names() {
    // Built once, on the first call. parse() accepts only names found here, so a new event must be
    // added before a list can select it.
    static const std::vector<std::string> names = {
        "boot",           "reset",
        "halt",           "app_start",
        "app_idle",       "led",
        "flash_erase",    "flash_program",
        "flash_lockout",  "flash_power_loss",
        "clock_fault",    kUartRx,
        kUartTx,          "pacing_behind",
        "uart_host_drop", kCanRx,
        kCanTx,           "node_id_allocated",
        "node_status",    "node_info",
        "slcan_refused",  "slcan_stats",
        "can_fault",      "can_errors",
        "can_log",
    };
    return names;
}

bool EventFilter::parse(const std::string& list, std::string& error) {
    // Matches only as the whole text: "all,boot" goes on to the list below and fails, since "all"
    // is not an event name.
    if (list == kAll) {
        mode_ = Mode::All;
        listed_.clear();
        return true;
    }
    // Collected locally, so an error return leaves mode_ and listed_ as they were.
    std::vector<std::string> items;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Catches an empty list, "boot,,led" and a trailing comma: in "boot," from becomes 5, the
        // text's length, and substr gives "".
        if (item.empty()) {
            error = "--events-filter has an empty item in '" + list + "'";
            return false;
        }
        if (!known(item)) {
            error = "--events-filter: no event is named '" + item + "' (see --help)";
            return false;
        }
        items.push_back(item);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    mode_ = Mode::Listed;
    listed_ = std::move(items);
    return true;
}

bool EventFilter::wants(const std::string& name) const {
    switch (mode_) {
        case Mode::All:
            return true;
        case Mode::AllButUartBytes:
            return !is_per_unit(name);
        case Mode::Listed:
            return std::find(listed_.begin(), listed_.end(), name) != listed_.end();
    }
    return false;
}

// One direction is enough: listing just uart_rx makes this true.
bool EventFilter::wants_uart_bytes() const { return wants(kUartRx) || wants(kUartTx); }

bool EventFilter::wants_can_frames() const { return wants(kCanRx) || wants(kCanTx); }

}  // namespace blsim
