// The serial byte stream into the resident loader (serial_session.h),
// on the host runner: the firmware compiled for the host.
#include <memory>

#include "serial_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<fuzz::Runner> board = fuzz::host_runner();
    fuzz::serial::run(*board, data, size);
    return 0;
}
