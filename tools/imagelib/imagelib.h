// Host library for application images of the loader: descriptor layouts,
// the loader's CRC, finding and parsing descriptors, stamping a built image,
// predicting what the loader's check will report, and named test images.
//
// An image here is the byte string that sits in flash from the application
// base (0x08009000) on; offsets are from its first byte. Flash beyond the
// image is taken as erased (0xFF). Nothing in this library is firmware code:
// the CRC and the check are written again from the image format itself, so
// that comparing them with the loader proves something.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagelib {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppAreaSize = 0x37000;
constexpr uint32_t kLeadWords = 8;  // words 0..7 must all be programmed
constexpr uint32_t kErasedWord = 0xFFFFFFFF;

// ---- descriptor layouts ----

enum class Form { A, B };

struct Layout {
    std::array<uint8_t, 8> signature;
    uint32_t size;         // bytes of the whole descriptor
    uint32_t crc_head_at;  // offsets inside the descriptor
    uint32_t crc_tail_at;
    uint32_t image_length_at;
    uint32_t excluded_end;  // crc_tail starts here: [8, excluded_end) is outside both CRCs
    uint32_t board_type_at;
    uint32_t version_at;  // the application kit's version bytes (major, minor): not read by the loader
};

// Form A: 36 bytes, bytes 8..23 outside the CRCs, version at 24, board type at 26.
// Form B: 112 bytes, bytes 8..99 outside the CRCs, version at 100, board type at 102.
// The version bytes (major, minor) are the application kit's: the loader
// does not read them, but crc_tail covers them.
const Layout& layout(Form form);
const char* form_name(Form form);

// ---- CRC ----

// The loader's checksum: reflected CRC-32 (0xEDB88320), no inversion,
// continuing from `state`. Table-driven here, bit by bit in the loader.
uint32_t crc32(uint32_t state, const uint8_t* data, size_t len);

// ---- parsing ----

struct Descriptor {
    Form form;
    uint32_t offset;    // P: where the signature starts
    uint32_t crc_head;  // stored values
    uint32_t crc_tail;
    uint32_t image_length;
    uint16_t board_type;
    uint8_t version_major = 0;  // the kit's version bytes
    uint8_t version_minor = 0;
};

// The first descriptor of `form` whose whole descriptor lies within the
// first area_size - layout.size bytes (as far as the loader searches).
// Fields beyond the end of `image` read as erased flash.
std::optional<Descriptor> find_descriptor(const Bytes& image, Form form, uint32_t area_size = kAppAreaSize);

// The two CRCs over the image as it sits in an erased area, for a
// descriptor at `d.offset` with length `d.image_length`. nullopt when the
// length ends before the CRC-excluded block does or exceeds the area
// (crcs_not_computed() then says which).
struct Crcs {
    uint32_t head;
    uint32_t tail;
};
std::optional<Crcs> compute_crcs(const Bytes& image, const Descriptor& d, uint32_t area_size = kAppAreaSize);
const char* crcs_not_computed(const Descriptor& d, uint32_t area_size = kAppAreaSize);

// ---- prediction ----

// The loader's result codes, by number.
enum class Result : uint8_t {
    ImageValid = 0,
    NoDescriptor = 10,
    ImageTooLarge = 11,
    WrongBoardType = 12,
    CrcMismatch = 13,
    ImageTooShort = 16,
};
const char* result_name(Result r);

// What starting the image would do once the check passed.
enum class Start { Starts, LeadWordsErased, EntryOutsideArea };
const char* start_name(Start s);

struct Prediction {
    Result result;
    std::optional<Descriptor> a, b;
    std::optional<Crcs> a_computed, b_computed;  // whenever the length allows, whatever the board type
    Start start;                                 // meaningful only when result is ImageValid
    uint32_t sp, entry;                          // words 0 and 1
};

// What the loader's check and start would make of `image` on a board of
// `board_type`.
Prediction predict(const Bytes& image, uint16_t board_type, uint32_t area_size = kAppAreaSize);

// ---- stamping ----

enum class StampError { None, NoSignature, TooLarge, TooShort };
const char* stamp_error_text(StampError e);

// Fills image_length (= image.size()), board_type and both CRCs of the
// first descriptor the loader would examine (form A if there is one, else
// form B). Refuses, leaving the image unchanged, when there is no
// signature, when the image does not fit the area, or when the image ends
// before its descriptor does. `stamped` (optional) gets the descriptor.
StampError stamp(Bytes& image, uint16_t board_type, Descriptor* stamped = nullptr, uint32_t area_size = kAppAreaSize);

// ---- verdicts in words ----

// Why the loader's check refuses an image with result `r`, in the user's
// terms ("" for ImageValid).
const char* refusal_reason(Result r);
// Why an image that passed the check would still not be started ("" for
// Starts).
const char* start_refusal_reason(Start s);

// The descriptor that decided the prediction's result: form A when it has
// one, else form B. Null when there is none.
const Descriptor* deciding_descriptor(const Prediction& p);

// True when the file ends before the deciding descriptor's image_length:
// the loader would see erased flash there and report a CRC mismatch, but
// the real fault is a cut-off file.
bool truncated(const Prediction& p, size_t file_size);

// One sentence on whether the loader would start `image` on a board of
// `board_type` and, if not, why ("the loader would start this image", or
// "the loader would NOT start this image: ..."). `p` is predict()'s answer.
std::string verdict(const Prediction& p, size_t file_size, uint16_t board_type);
bool would_start(const Prediction& p);

// Why `file` is not a raw image as it sits in flash: an ELF file or an
// Intel HEX file, with what to do instead. "" for anything else.
std::string not_raw_image(const Bytes& file);

// Reads the image file at `path` for a tool that loads or inspects it.
// Returns "" with `out` filled, or why not: "cannot read PATH: REASON",
// "PATH is empty", or "PATH: " and what not_raw_image says.
std::string read_raw_image(const std::string& path, Bytes* out);

// ---- building ----

// How to make a test image: a recipe for build_image().
struct ImageRecipe {
    uint32_t length = 0x400;  // total image bytes
    Form form = Form::A;
    uint32_t descriptor_at = 0x200;  // P
    uint16_t board_type = 0;
    uint32_t sp = 0x20018000;           // word 0
    uint32_t entry = kAppBase + 0x101;  // word 1, Thumb bit set
};

// A vector table (sp, entry, then entry again for the other lead words),
// a deterministic body, one descriptor of the given form, stamped.
// Throws std::invalid_argument when the described image cannot be stamped.
Bytes build_image(const ImageRecipe& recipe);

// Writes a 16- or 32-bit little-endian value into an image (grows it with
// 0xFF when needed).
void put16(Bytes& image, uint32_t at, uint16_t v);
void put32(Bytes& image, uint32_t at, uint32_t v);
uint32_t get32(const Bytes& image, uint32_t at);  // beyond the end: erased

// Named images, each showing one property of the check or the start, built
// for `board_type` (the board's own type: "wrong-board-type" uses another).
struct Fixture {
    std::string name;
    Bytes image;
    Result result;  // what the loader's check must report
    Start start;    // what jump_to_app must do (when result is ImageValid)
};
// Names: blank, valid-form-a, valid-form-b, bad-head-crc, bad-tail-crc,
// wrong-board-type, too-large-wrong-board-type, too-short, empty-tail,
// form-B-rescues-bad-form-A, form-B-wrong-board-type, bad-form-A-bad-form-B,
// uncovered-bytes-changed, covered-byte-changed, erased-lead-words,
// entry-outside-area, entry-below-area, entry-first-byte.
std::vector<std::string> fixture_names();
// Throws std::invalid_argument for an unknown name.
Fixture fixture(const std::string& name, uint16_t board_type);

}  // namespace imagelib
