// CAN frame streams into the loader's node (can_session.h),
// on the emulator runner: the exact chip image, build/target/bootloader.elf.
#include <cstdlib>
#include <memory>

#include "can_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<fuzz::Runner> board = fuzz::emu_runner(CHIP_IMAGE);
    if (!board) std::abort();
    fuzz::can::run(*board, data, size);
    return 0;
}
