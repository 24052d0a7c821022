// The serial byte stream into the resident loader (serial_session.h),
// on the emulator runner: the exact chip image, build/target/bootloader.elf.
#include <cstdlib>
#include <memory>

#include "serial_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<fuzz::Runner> board = fuzz::emu_runner(CHIP_IMAGE);
    if (!board) std::abort();
    fuzz::serial::run(*board, data, size);
    return 0;
}
