// CAN frame streams into the loader's node (can_session.h),
// on the host runner: the firmware compiled for the host.
#include <memory>

#include "can_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<fuzz::Runner> board = fuzz::host_runner();
    fuzz::can::run(*board, data, size);
    return 0;
}
