// A ByteLink on the modelled board's serial line, for running the uploader's
// own protocol code against the firmware in tests. Lives inside a lockstep
// peer (sim/lockstep.h): every wait lets the board run in virtual time, so
// time-outs are virtual milliseconds and a test never sleeps.
#pragma once

#include "byte_link.h"
#include "lockstep.h"

namespace uploader {

class SimLink : public ByteLink {
public:
    explicit SimLink(sim::PeerApi& peer) : peer_(peer) {}

    // Queues the bytes on the line; they leave at the peer's rate.
    bool write(const uint8_t* data, size_t len) override;
    // Waits up to timeout_ms of virtual time for each next byte. Returns
    // early (short) once the board's run has ended.
    size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override;
    // Any rate above 0 (the line model garbles a mismatch with the board).
    bool set_baud(uint32_t baud) override;
    void discard_input() override;

private:
    sim::PeerApi& peer_;
};

}  // namespace uploader
