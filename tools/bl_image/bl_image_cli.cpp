// bl_image's commands, behind bl_image_main (see bl_image_cli.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bl_image_cli.h"
#include "imagelib.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: bl_image info FILE [--board-type N]\n"
    "       bl_image stamp FILE --board-type N [-o OUT]\n"
    "\n"
    "FILE is the application binary as it sits in flash at 0x08009000.\n"
    "\n"
    "info   shows the descriptors found (form A, form B) and where, their\n"
    "       length, board type and both CRCs, stored and computed, and the\n"
    "       result the loader's check would report. Without --board-type the\n"
    "       first descriptor's own board type is assumed. Exit 0 when the\n"
    "       loader would accept and start the image, 1 when not.\n"
    "stamp  fills image_length, board_type and both CRCs of the descriptor\n"
    "       the loader examines first (form A, else form B), writing OUT\n"
    "       (default: FILE in place). Exit 0 when stamped, 1 when refused.\n"
    "\n"
    "N is decimal or 0x-prefixed hexadecimal, 0 to 65535.\n";

struct Args {
    std::string command, file, out;
    bool has_board_type = false;
    uint16_t board_type = 0;
};

bool parse_u16(const char* text, uint16_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (!*text || *end || v > 0xFFFF) return false;
    *out = uint16_t(v);
    return true;
}

// Returns an empty string on success, else the error text.
std::string parse_args(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--board-type" || arg == "-o") {
            if (i + 1 >= argc) return "missing value after " + arg;
            const char* value = argv[++i];
            if (arg == "-o") {
                a->out = value;
            } else if (!parse_u16(value, &a->board_type)) {
                return std::string("bad board type: ") + value;
            } else {
                a->has_board_type = true;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + arg;
        } else if (a->command.empty()) {
            a->command = arg;
        } else if (a->file.empty()) {
            a->file = arg;
        } else {
            return "unexpected argument " + arg;
        }
    }
    if (a->command != "info" && a->command != "stamp") return "expected a command: info or stamp";
    if (a->file.empty()) return "missing FILE";
    if (a->command == "stamp" && !a->has_board_type) return "stamp needs --board-type N";
    return "";
}

bool read_file(const std::string& path, imagelib::Bytes* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const std::string& path, const imagelib::Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

void print_descriptor(const imagelib::Descriptor& d, const std::optional<imagelib::Crcs>& computed) {
    std::printf("form %s at offset 0x%x (0x%08x)\n", imagelib::form_name(d.form), d.offset, imagelib::kAppBase + d.offset);
    std::printf("  image_length 0x%x (%u bytes)\n", d.image_length, d.image_length);
    std::printf("  board_type   0x%04x (%u)\n", d.board_type, d.board_type);
    if (computed) {
        std::printf("  crc_head     stored 0x%08x computed 0x%08x %s\n", d.crc_head, computed->head,
                    d.crc_head == computed->head ? "ok" : "MISMATCH");
        std::printf("  crc_tail     stored 0x%08x computed 0x%08x %s\n", d.crc_tail, computed->tail,
                    d.crc_tail == computed->tail ? "ok" : "MISMATCH");
    } else {
        std::printf("  crc_head     stored 0x%08x (not computed)\n", d.crc_head);
        std::printf("  crc_tail     stored 0x%08x (not computed)\n", d.crc_tail);
    }
}

int info(const Args& a, const imagelib::Bytes& image) {
    uint16_t board_type = a.board_type;
    if (!a.has_board_type) {
        auto first = imagelib::find_descriptor(image, imagelib::Form::A);
        if (!first) first = imagelib::find_descriptor(image, imagelib::Form::B);
        if (first) board_type = first->board_type;
    }
    const imagelib::Prediction p = imagelib::predict(image, board_type);
    std::printf("file %s: %zu bytes, checked for board type 0x%04x%s\n", a.file.c_str(), image.size(), board_type,
                a.has_board_type ? "" : " (from the image)");
    std::printf("stack 0x%08x entry 0x%08x\n", p.sp, p.entry);
    if (p.a) print_descriptor(*p.a, p.a_computed);
    if (p.b) print_descriptor(*p.b, p.b_computed);
    if (!p.a && !p.b) std::printf("no descriptor signature found\n");
    std::printf("result %s (%u)\n", imagelib::result_name(p.result), unsigned(p.result));
    if (p.result != imagelib::Result::ImageValid) return kExitInvalid;
    std::printf("start %s\n", imagelib::start_name(p.start));
    return p.start == imagelib::Start::Starts ? kExitOk : kExitInvalid;
}

int stamp(const Args& a, imagelib::Bytes& image) {
    imagelib::Descriptor d{};
    const imagelib::StampError e = imagelib::stamp(image, a.board_type, &d);
    if (e != imagelib::StampError::None) {
        std::fprintf(stderr, "bl_image: %s: %s\n", a.file.c_str(), imagelib::stamp_error_text(e));
        return kExitInvalid;
    }
    const std::string out = a.out.empty() ? a.file : a.out;
    if (!write_file(out, image)) {
        std::fprintf(stderr, "bl_image: cannot write %s\n", out.c_str());
        return kExitUsage;
    }
    std::printf("%s: form %s at 0x%x, length %u, board type 0x%04x, crc_head 0x%08x, crc_tail 0x%08x\n",
                out.c_str(), imagelib::form_name(d.form), d.offset, d.image_length, d.board_type, d.crc_head,
                d.crc_tail);
    return kExitOk;
}

}  // namespace

int bl_image_main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    Args a;
    const std::string error = parse_args(argc, argv, &a);
    if (!error.empty()) {
        std::fprintf(stderr, "bl_image: %s\n\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    imagelib::Bytes image;
    if (!read_file(a.file, &image)) {
        std::fprintf(stderr, "bl_image: cannot read %s\n", a.file.c_str());
        return kExitUsage;
    }
    return a.command == "info" ? info(a, image) : stamp(a, image);
}
