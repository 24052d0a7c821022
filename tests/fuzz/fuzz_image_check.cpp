// The loader's image check (check_good_firmware, on the modelled board's
// flash) against imagelib's independent prediction, on arbitrary
// application areas: both must give the same result.
//
// Input: byte 0 the mode; mode bit 0 clear: the rest is the image as it
// sits at the application base (the rest of the area erased). Mode bit 0
// set: an image built and stamped from a recipe in the next bytes, then
// patched: u16 length (x4), u16 descriptor offset, form (mode bit 1),
// board type (the board's own unless mode bit 2), then patches of u16
// offset and u8 value to the end. Stamped images reach the CRC paths that
// random bytes cannot.
#include <cstring>
#include <stdexcept>

#include "board/board_config.h"
#include "bootloader/CheckFirmware.h"
#include "fuzz_check.h"
#include "fuzz_runner.h"
#include "tools/imagelib/imagelib.h"

namespace {

constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppBytes = 0x37000;

imagelib::Bytes from_recipe(fuzz::Reader& in, uint8_t mode) {
    imagelib::ImageRecipe recipe;
    recipe.length = uint32_t(in.u16()) * 4;
    recipe.descriptor_at = in.u16();
    recipe.form = mode & 2 ? imagelib::Form::B : imagelib::Form::A;
    recipe.board_type = mode & 4 ? uint16_t(board_config::kBoardType + 1) : board_config::kBoardType;
    imagelib::Bytes image;
    try {
        image = imagelib::build_image(recipe);
    } catch (const std::invalid_argument&) {
        return {};
    }
    while (in.left() >= 3) {
        const uint16_t at = in.u16();
        const uint8_t value = in.u8();
        if (at < image.size()) image[at] = value;
    }
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t mode = in.u8();
    imagelib::Bytes image;
    if (mode & 1) {
        image = from_recipe(in, mode);
    } else {
        size_t n = 0;
        const uint8_t* p = in.take(kAppBytes, &n);
        image.assign(p, p + n);
    }
    static std::unique_ptr<fuzz::Runner> board = fuzz::host_runner();
    imagelib::Bytes area(kAppBytes, 0xFF);
    if (!image.empty()) std::memcpy(area.data(), image.data(), std::min<size_t>(image.size(), kAppBytes));
    board->put(kAppBase, area.data(), area.size());

    FirmwareCheckResult result = NoDescriptor;
    sim::machine().run([&result] { result = check_good_firmware(); });
    const imagelib::Prediction p = imagelib::predict(image, board_config::kBoardType);
    FUZZ_CHECK(uint8_t(result) == uint8_t(p.result), "the loader says %u, imagelib %s", unsigned(result),
               imagelib::result_name(p.result));
    return 0;
}
