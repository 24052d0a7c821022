// bl_image's commands, behind bl_image_main (see bl_image_cli.h).
#include "bl_image_cli.h"

#include <cstdio>
#include <string>

#include "board/board_config.h"
#include "cli.h"
#include "imagelib.h"

namespace {

constexpr char kProgram[] = "bl_image";
// Passed to parse_number() as the upper limit, so the cast to uint16_t in parse_args() loses
// nothing.
constexpr uint64_t kMaxBoardType = 0xFFFF;

// %04x is this build's board type.
const char kUsageFormat[] =
    "usage: bl_image info FILE [--board-type N] [--json] [--quiet]\n"
    "       bl_image stamp FILE --board-type N [-o OUT] [--quiet]\n"
    "       bl_image --help | --version\n"
    "\n"
    "FILE is the application binary as it sits in flash at 0x08009000.\n"
    "\n"
    "info   shows the descriptors found (form A, form B) and where, their\n"
    "       length, board type, version (bytes the application kit fills and\n"
    "       the loader does not read) and both CRCs, stored and computed, the\n"
    "       result code the loader's check would report, and whether the loader\n"
    "       would start the image, and if not, why. The image is checked for board\n"
    "       type N, by default this build's board type 0x%04x.\n"
    "stamp  fills image_length, board_type (N) and both CRCs of the descriptor\n"
    "       the loader examines first (form A, else form B), writing OUT\n"
    "       (default: FILE in place).\n"
    "\n"
    "N is decimal (leading zeros too: 0131 is 131) or 0x-prefixed hexadecimal,\n"
    "0 to 65535.\n"
    "\n"
    "  --json   info prints one JSON object instead of the report\n"
    "  --quiet  info prints only its verdict line, stamp nothing\n"
    "\n"
    "Exit status: 0 when the loader would start the image (info) or it was\n"
    "stamped (stamp); 1 when it would not start, stamping was refused, or a\n"
    "file cannot be read or written; 2 for a wrong command line.\n";

std::string usage_text() {
    const unsigned board_type = board_config::kBoardType;
    // The first call writes nothing and returns the length without the terminator. The second is
    // given one byte more, and its terminating zero lands on the one the string keeps itself.
    std::string text(size_t(std::snprintf(nullptr, 0, kUsageFormat, board_type)), '\0');
    std::snprintf(&text[0], text.size() + 1, kUsageFormat, board_type);
    return text;
}

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string json_string(const std::string& text) {
    constexpr unsigned char kFirstPrintable = 0x20;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // Goes through unsigned char because plain char may be signed: a UTF-8 byte such as
            // 0xC3 would be negative and pass for a control character. As it is, bytes from 0x80
            // up are copied unchanged.
            out += c;
        } else if (static_cast<unsigned char>(c) < kFirstPrintable) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Searches the raw arguments because parse_args() stops at the first complaint: in "info --bad
// --json" it returns before it has seen --json, yet the caller expects an object.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") return true;
    }
    return false;
}

// A script that asked for JSON gets an object for an error too, on
// standard output; the message itself still goes to standard error.
void print_json_error(const std::string& text, int rc) {
    std::printf("{\"error\":%s,\"exit_code\":%d}\n", json_string(text).c_str(), rc);
}

// board_type holds the build's own value until --board-type replaces it. has_board_type is kept
// apart because the user may name that same number, and stamp insists on the option being given.
struct Args {
    std::string command, file, out;
    bool has_board_type = false;
    bool json = false;
    bool quiet = false;
    uint16_t board_type = board_config::kBoardType;
};

// Returns an empty string on success, else the complaint.
std::string parse_args(int argc, char** argv, Args* a) {
    cli::ArgCursor args(argc, argv);
    while (!args.done()) {
        const std::string arg = args.next();
        // The two options that take a value share the test for a missing one; -o then leaves
        // through continue, so what follows handles the board type alone.
        if (arg == "-o" || arg == "--board-type") {
            const char* value = args.value();
            if (!value) return "missing value after " + arg;
            if (arg == "-o") {
                a->out = value;
                continue;
            }
            uint64_t n = 0;
            if (!cli::parse_number(value, kMaxBoardType, &n)) return std::string("bad board type: ") + value;
            a->board_type = uint16_t(n);
            a->has_board_type = true;
        } else if (arg == "--json") {
            a->json = true;
        } else if (arg == "--quiet") {
            // Accepted for both commands, unlike --json and -o, which are tied to one command
            // after the loop.
            a->quiet = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // A name that begins with a dash is taken for an option, so such a file has to be
            // given as ./-name. The test for an empty argument comes first, before its first
            // character is looked at.
            return "unknown option " + arg;
        } else if (a->command.empty()) {
            // The first plain argument is the command and the second the file, wherever the
            // options stand between them.
            a->command = arg;
        } else if (a->file.empty()) {
            a->file = arg;
        } else {
            return "unexpected argument " + arg;
        }
    }
    // These rules wait until the whole line is read, so that options may come before the command:
    // "--json info FILE" is as good as "info FILE --json".
    if (a->command != "info" && a->command != "stamp") return "expected a command: info or stamp";
    if (a->file.empty()) return "missing FILE";
    if (a->command == "stamp" && !a->has_board_type) return "stamp needs --board-type N";
    if (a->command == "info" && !a->out.empty()) return "-o belongs to stamp, not info";
    if (a->command == "stamp" && a->json) return "--json belongs to info, not stamp";
    return "";
}

bool write_file(const std::string& path, const imagelib::Bytes& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose() comes first in the expression so that the file is closed after a short write too.
    // Its result counts because buffered bytes may reach the disk only then, and a full disk can
    // show up here for the first time.
    return std::fclose(f) == 0 && written;
}

// computed is empty when the descriptor does not allow the CRCs to be worked out. The stored
// values are then printed with the reason, and no ok or MISMATCH is claimed.
void print_descriptor(const imagelib::Descriptor& d, const std::optional<imagelib::Crcs>& computed) {
    std::printf("form %s at offset 0x%x (0x%08x)\n", imagelib::form_name(d.form), d.offset,
                imagelib::kAppBase + d.offset);
    std::printf("  image_length 0x%x (%u bytes)\n", d.image_length, d.image_length);
    std::printf("  board_type   0x%04x (%u)\n", d.board_type, d.board_type);
    std::printf("  version      %u.%u (application kit bytes, not read by the loader)\n", d.version_major,
                d.version_minor);
    if (!computed) {
        std::printf("  crc_head     stored 0x%08x (not computed: %s)\n", d.crc_head, imagelib::crcs_not_computed(d));
        std::printf("  crc_tail     stored 0x%08x (not computed)\n", d.crc_tail);
        return;
    }
    std::printf("  crc_head     stored 0x%08x computed 0x%08x %s\n", d.crc_head, computed->head,
                d.crc_head == computed->head ? "ok" : "MISMATCH");
    std::printf("  crc_tail     stored 0x%08x computed 0x%08x %s\n", d.crc_tail, computed->tail,
                d.crc_tail == computed->tail ? "ok" : "MISMATCH");
}

// The output starts with a comma, so another member must already have been printed. A form that
// was not found is written as null, which keeps the key present for a reader in either case.
void json_descriptor(const char* key, const std::optional<imagelib::Descriptor>& d,
                     const std::optional<imagelib::Crcs>& computed) {
    if (!d) {
        std::printf(",\"%s\":null", key);
        return;
    }
    // The object is left open here; one of the two branches below adds the computed CRCs, or
    // nulls, and closes it.
    std::printf(
        ",\"%s\":{\"offset\":%u,\"image_length\":%u,\"board_type\":%u,\"version\":\"%u.%u\","
        "\"crc_head\":\"0x%08x\",\"crc_tail\":\"0x%08x\"",
        key, d->offset, d->image_length, unsigned(d->board_type), d->version_major, d->version_minor, d->crc_head,
        d->crc_tail);
    if (computed) {
        std::printf(",\"crc_head_computed\":\"0x%08x\",\"crc_tail_computed\":\"0x%08x\"}", computed->head,
                    computed->tail);
    } else {
        std::printf(",\"crc_head_computed\":null,\"crc_tail_computed\":null}");
    }
}

// The verdict text holds no quote or backslash, so it needs no escaping.
void print_json(const Args& a, const imagelib::Bytes& image, const imagelib::Prediction& p) {
    // Opens the object that the last printf closes; the descriptors in between bring their own
    // leading commas. Addresses and CRCs are strings because JSON has no hexadecimal numbers.
    std::printf("{\"file_bytes\":%zu,\"board_type\":%u,\"sp\":\"0x%08x\",\"entry\":\"0x%08x\"", image.size(),
                unsigned(a.board_type), p.sp, p.entry);
    json_descriptor("form_a", p.a, p.a_computed);
    json_descriptor("form_b", p.b, p.b_computed);
    std::printf(",\"result\":\"%s\",\"result_code\":%u,\"truncated\":%s,\"starts\":%s,\"verdict\":\"%s\"}\n",
                imagelib::result_name(p.result), unsigned(p.result),
                imagelib::truncated(p, image.size()) ? "true" : "false", imagelib::would_start(p) ? "true" : "false",
                imagelib::verdict(p, image.size(), a.board_type).c_str());
}

int info(const Args& a, const imagelib::Bytes& image) {
    const imagelib::Prediction p = imagelib::predict(image, a.board_type);
    // Worked out before anything is printed, so the report, the JSON object and the quiet form
    // return the same exit code for the same image.
    const int rc = imagelib::would_start(p) ? cli::kExitOk : cli::kExitFailure;
    // Tested before --quiet: with both options the full object is printed.
    if (a.json) {
        print_json(a, image, p);
        return rc;
    }
    if (!a.quiet) {
        std::printf("file %s: %zu bytes\n", a.file.c_str(), image.size());
        std::printf("checked for board type 0x%04x (%s)\n", a.board_type,
                    a.has_board_type ? "from --board-type" : "this build's board type; --board-type N checks another");
        std::printf("stack 0x%08x entry 0x%08x\n", p.sp, p.entry);
        if (p.a) print_descriptor(*p.a, p.a_computed);
        if (p.b) print_descriptor(*p.b, p.b_computed);
        if (!p.a && !p.b) std::printf("no descriptor signature found\n");
        std::printf("result %s (%u)\n", imagelib::result_name(p.result), unsigned(p.result));
    }
    // Outside the quiet test, since the verdict is the one line that --quiet keeps.
    std::printf("%s\n", imagelib::verdict(p, image.size(), a.board_type).c_str());
    return rc;
}

int stamp(const Args& a, imagelib::Bytes& image) {
    imagelib::Descriptor d{};
    const imagelib::StampError e = imagelib::stamp(image, a.board_type, &d);
    // imagelib::stamp() works on the image in memory. A refusal returns here, before a file is
    // opened for writing, so FILE and OUT stay as they were.
    if (e != imagelib::StampError::None) return cli::fail(kProgram, a.file + ": " + imagelib::stamp_error_text(e));
    const std::string out = a.out.empty() ? a.file : a.out;
    if (!write_file(out, image)) return cli::fail(kProgram, "cannot write " + out);
    if (a.quiet) return cli::kExitOk;
    std::printf("%s: form %s at 0x%x, length %u, board type 0x%04x, crc_head 0x%08x, crc_tail 0x%08x\n", out.c_str(),
                imagelib::form_name(d.form), d.offset, d.image_length, d.board_type, d.crc_head, d.crc_tail);
    return cli::kExitOk;
}

}  // namespace

int bl_image_main(int argc, char** argv) {
    Args a;
    std::string complaint;
    cli::Tool tool{kProgram, usage_text()};
    tool.usage_after_complaint = true;
    // The lambda stores the complaint as well as returning it, because prologue() hands back only
    // an exit code and the text is needed again for the JSON error. An empty result means the
    // arguments are good and the command should run.
    const std::optional<int> ended =
        cli::prologue(argc, argv, tool, [&] { return complaint = parse_args(argc, argv, &a); });
    if (ended) {
        // Limited to usage errors, so an ending with another code, which has no complaint to
        // report, prints no error object.
        if (*ended == cli::kExitUsage && asks_for_json(argc, argv)) print_json_error(complaint, *ended);
        return *ended;
    }
    imagelib::Bytes image;
    const std::string error = imagelib::read_raw_image(a.file, &image);
    if (!error.empty()) {
        // The arguments have been parsed in full by now, so a.json can be relied on and argv need
        // not be searched again.
        if (a.json) print_json_error(error, cli::kExitFailure);
        return cli::fail(kProgram, error);
    }
    // parse_args() lets only info and stamp through, so whatever is not info is stamp.
    return a.command == "info" ? info(a, image) : stamp(a, image);
}
