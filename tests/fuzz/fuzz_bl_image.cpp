// bl_image and imagelib on arbitrary files: info and stamp as a user runs
// them, and imagelib's own promises: a stamp that succeeds gives an image
// whose prediction is valid for that board type (and bl_image stamps it
// too, unless the file is an ELF or HEX file), and a refused stamp leaves
// the image as it was.
//
// Input: bytes 0..1 the board type to stamp for, the rest the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bl_image_cli.h"
#include "fuzz_check.h"
#include "tools/imagelib/imagelib.h"

namespace {

const std::string& scratch_file() {
    static const std::string path = "/tmp/fuzz_bl_image_" + std::to_string(getpid()) + ".bin";
    return path;
}

// Runs bl_image with its error messages (one per refused file) muted.
int bl_image(std::vector<std::string> args) {
    args.insert(args.begin(), "bl_image");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    const int code = bl_image_main(int(args.size()), argv.data());
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 2) return 0;
    const uint16_t board_type = uint16_t(data[0] | data[1] << 8);
    const imagelib::Bytes file(data + 2, data + size);

    std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
    if (f == nullptr) return 0;
    if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    const int info = bl_image({"info", scratch_file(), "--board-type", std::to_string(board_type)});
    const int json = bl_image({"info", scratch_file(), "--json"});
    FUZZ_CHECK(info >= 0 && info <= 1 && json >= 0 && json <= 1, "info exits %d, --json %d", info, json);
    const int stamped = bl_image({"stamp", scratch_file(), "--board-type", std::to_string(board_type), "--quiet"});
    FUZZ_CHECK(stamped == 0 || stamped == 1, "stamp exits %d", stamped);
    std::remove(scratch_file().c_str());

    imagelib::Bytes image = file;
    const imagelib::StampError e = imagelib::stamp(image, board_type);
    if (e != imagelib::StampError::None) {
        FUZZ_CHECK(image == file, "a refused stamp (%s) changed the image", imagelib::stamp_error_text(e));
        return 0;
    }
    const imagelib::Prediction p = imagelib::predict(image, board_type);
    FUZZ_CHECK(p.result == imagelib::Result::ImageValid, "a stamped image predicts %s",
               imagelib::result_name(p.result));
    // bl_image refuses what looks like an ELF or HEX file before stamping.
    if (imagelib::not_raw_image(file).empty()) FUZZ_CHECK(stamped == 0, "bl_image refused a stamp imagelib made");
    return 0;
}
