/*
 * Carries the uploader's bytes over a simulated UART, with waiting done by running the peer in
 * virtual time.
 */
#include "sim_link.h"

namespace uploader {

bool SimLink::write(const uint8_t* data, size_t len) {
    peer_.write(data, len);
    return true;
}

size_t SimLink::read(uint8_t* buf, size_t n, uint32_t timeout_ms) {
    size_t got = 0;
    sim::UartPeer& line = peer_.uart();
    while (got < n) {
        if (line.available() == 0) {
            // The deadline is counted from the current virtual time whenever the queue is empty,
            // so each gap gets the full timeout_ms.
            bool arrived = peer_.wait_for([&line] { return line.available() > 0; }, peer_.now() + sim::ms(timeout_ms));
            if (!arrived) break;
        }
        sim::UartPeer::RxByte b;
        while (got < n && line.take_byte(&b)) buf[got++] = b.value;
    }
    return got;
}

bool SimLink::set_baud(uint32_t baud) {
    if (baud == 0) return false;
    peer_.uart().set_baud(baud);
    return true;
}

void SimLink::discard_input() { peer_.uart().take(); }

}  // namespace uploader
