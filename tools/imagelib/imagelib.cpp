#include "imagelib.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "cli.h"

namespace imagelib {

namespace {

constexpr uint8_t kErasedByte = 0xFF;

const Layout kLayoutA = {{0x40, 0xa2, 0xe4, 0xf1, 0x64, 0x68, 0x91, 0x06}, 36, 8, 12, 16, 24, 26, 24};
const Layout kLayoutB = {{0x41, 0xa3, 0xe5, 0xf2, 0x65, 0x69, 0x92, 0x07}, 112, 8, 12, 16, 100, 102, 100};

uint8_t byte_at(const Bytes& image, uint32_t at) { return at < image.size() ? image[at] : kErasedByte; }

uint16_t get16(const Bytes& image, uint32_t at) { return uint16_t(byte_at(image, at) | byte_at(image, at + 1) << 8); }

// The CRC table for one byte step of the reflected polynomial.
struct CrcTable {
    uint32_t v[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in without a branch: c = 1 becomes 0xEDB88320, c = 2 becomes 1.
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            v[n] = c;
        }
    }
};

// CRC of image bytes [from, to) as they sit in an area that is erased
// beyond the image.
uint32_t crc_range(const Bytes& image, uint32_t from, uint32_t to) {
    uint32_t state = 0;
    const uint32_t in_image = std::min<uint32_t>(to, uint32_t(image.size()));
    // The test keeps in_image - from from wrapping when the range starts past the file. For a file
    // of 0x300 bytes and the range 0x118 to 0x400, 0x1E8 bytes come from the file and the loop
    // below adds 0x100 erased ones. An empty range leaves the CRC at 0.
    if (from < in_image) state = crc32(state, image.data() + from, in_image - from);
    for (uint32_t i = std::max(from, in_image); i < to; i++) state = crc32(state, &kErasedByte, 1);
    return state;
}

// Result of one descriptor as the loader sees it (form B's codes are only
// ever used to decide whether it proves the image).
Result judge(const Bytes& image, const Descriptor& d, uint16_t board_type, uint32_t area_size,
             std::optional<Crcs>* computed) {
    *computed = compute_crcs(image, d, area_size);
    // The order of these tests decides which fault is reported when an image has several. Size
    // comes before board type, and since too large a length has already returned, a missing CRC
    // pair below can only mean a length that ends too early.
    if (d.image_length > area_size) return Result::ImageTooLarge;
    if (d.board_type != board_type) return Result::WrongBoardType;
    if (!*computed) return Result::ImageTooShort;
    if ((*computed)->head != d.crc_head || (*computed)->tail != d.crc_tail) return Result::CrcMismatch;
    return Result::ImageValid;
}

Start judge_start(const Bytes& image, uint32_t area_size) {
    for (uint32_t i = 0; i < kLeadWords; i++) {
        // An image of 28 bytes or fewer fails here as well, because its missing lead words read as
        // erased.
        if (get32(image, 4 * i) == kErasedWord) return Start::LeadWordsErased;
    }
    const uint32_t entry = get32(image, 4);
    // The lower bound is tested first, because entry - kAppBase would wrap for a smaller entry.
    // With the default area size, 0x08009000 to 0x0803FFFF pass and 0x08040000 does not.
    if (entry < kAppBase || entry - kAppBase >= area_size) return Start::EntryOutsideArea;
    return Start::Starts;
}

}  // namespace

const Layout& layout(Form form) { return form == Form::A ? kLayoutA : kLayoutB; }
const char* form_name(Form form) { return form == Form::A ? "A" : "B"; }

uint32_t crc32(uint32_t state, const uint8_t* data, size_t len) {
    static const CrcTable table;
    for (size_t i = 0; i < len; i++) state = table.v[(state ^ data[i]) & 0xFF] ^ (state >> 8);
    return state;
}

void put16(Bytes& image, uint32_t at, uint16_t v) {
    // Growth fills the gap with 0xFF: writing at 6 in a 4-byte image makes it 8 bytes long, with
    // bytes 4 and 5 erased.
    if (image.size() < at + 2) image.resize(at + 2, kErasedByte);
    image[at] = uint8_t(v);
    image[at + 1] = uint8_t(v >> 8);
}

void put32(Bytes& image, uint32_t at, uint32_t v) {
    put16(image, at, uint16_t(v));
    put16(image, at + 2, uint16_t(v >> 16));
}

uint32_t get32(const Bytes& image, uint32_t at) { return get16(image, at) | uint32_t(get16(image, at + 2)) << 16; }

std::optional<Descriptor> find_descriptor(const Bytes& image, Form form, uint32_t area_size) {
    const Layout& l = layout(form);
    if (area_size < l.size) return std::nullopt;
    // The loader searches area_size - size bytes of the area for the whole
    // signature; bytes past the image are erased and cannot match it.
    const auto end = image.begin() + std::ptrdiff_t(std::min<size_t>(image.size(), area_size - l.size));
    const auto hit = std::search(image.begin(), end, l.signature.begin(), l.signature.end());
    if (hit == end) return std::nullopt;
    const uint32_t p = uint32_t(hit - image.begin());
    return Descriptor{form,
                      p,
                      get32(image, p + l.crc_head_at),
                      get32(image, p + l.crc_tail_at),
                      get32(image, p + l.image_length_at),
                      get16(image, p + l.board_type_at),
                      byte_at(image, p + l.version_at),
                      byte_at(image, p + l.version_at + 1)};
}

std::optional<Crcs> compute_crcs(const Bytes& image, const Descriptor& d, uint32_t area_size) {
    const Layout& l = layout(d.form);
    const uint32_t tail_start = d.offset + l.excluded_end;
    // For form A at 0x100 the head CRC covers 0 to 0x107 and the tail starts at 0x118. The stored
    // CRCs lie between the two, so writing them does not change what is summed. A length equal to
    // tail_start is allowed and gives a tail CRC of 0.
    if (d.image_length < tail_start || d.image_length > area_size) return std::nullopt;
    // crc_head covers everything up to and including the signature.
    return Crcs{crc_range(image, 0, d.offset + l.crc_head_at), crc_range(image, tail_start, d.image_length)};
}

const char* crcs_not_computed(const Descriptor& d, uint32_t area_size) {
    if (d.image_length > area_size) return "image_length exceeds the application area";
    return "image_length ends inside the descriptor";
}

const char* result_name(Result r) {
    switch (r) {
        case Result::ImageValid:
            return "ImageValid";
        case Result::NoDescriptor:
            return "NoDescriptor";
        case Result::ImageTooLarge:
            return "ImageTooLarge";
        case Result::WrongBoardType:
            return "WrongBoardType";
        case Result::CrcMismatch:
            return "CrcMismatch";
        case Result::ImageTooShort:
            return "ImageTooShort";
    }
    return "?";
}

const char* start_name(Start s) {
    switch (s) {
        case Start::Starts:
            return "starts";
        case Start::LeadWordsErased:
            return "refused: a lead word is erased";
        case Start::EntryOutsideArea:
            return "refused: entry address outside the application area";
    }
    return "?";
}

Prediction predict(const Bytes& image, uint16_t board_type, uint32_t area_size) {
    Prediction out{};
    out.sp = get32(image, 0);
    out.entry = get32(image, 4);
    out.start = judge_start(image, area_size);
    out.a = find_descriptor(image, Form::A, area_size);
    out.b = find_descriptor(image, Form::B, area_size);
    // Form A's verdict stands unless form B raises it to ImageValid. Form B's own refusals are
    // dropped: an image with just a form B descriptor for another board type ends as NoDescriptor,
    // not WrongBoardType. Form B is judged even when form A is valid, which fills b_computed.
    out.result = Result::NoDescriptor;
    if (out.a) out.result = judge(image, *out.a, board_type, area_size, &out.a_computed);
    const bool b_valid = out.b && judge(image, *out.b, board_type, area_size, &out.b_computed) == Result::ImageValid;
    if (out.result != Result::ImageValid && b_valid) out.result = Result::ImageValid;
    return out;
}

const char* refusal_reason(Result r) {
    switch (r) {
        case Result::NoDescriptor:
            return "no descriptor it accepts (no signature, or only a form B descriptor for another board type)";
        case Result::ImageTooLarge:
            return "the descriptor's image_length exceeds the application area";
        case Result::WrongBoardType:
            return "the descriptor names another board type";
        case Result::CrcMismatch:
            return "a stored CRC does not match the image (not stamped, or changed after stamping)";
        case Result::ImageTooShort:
            return "the descriptor's image_length ends inside the descriptor";
        case Result::ImageValid:
            break;
    }
    return "";
}

const char* start_refusal_reason(Start s) {
    switch (s) {
        case Start::LeadWordsErased:
            return "one of its lead vector-table words is erased (0xffffffff)";
        case Start::EntryOutsideArea:
            return "its entry address lies outside the application area";
        case Start::Starts:
            break;
    }
    return "";
}

// The pointer leads into p itself, so it is valid only while p lives and is not reassigned.
const Descriptor* deciding_descriptor(const Prediction& p) {
    if (p.a) return &*p.a;
    return p.b ? &*p.b : nullptr;
}

bool truncated(const Prediction& p, size_t file_size) {
    const Descriptor* d = deciding_descriptor(p);
    // A 0x400-byte image cut to 0x300 still says 0x400, and the missing bytes are summed as 0xFF.
    // If they were 0xFF to begin with, the CRC matches, the result is ImageValid and this returns
    // false.
    return d && p.result == Result::CrcMismatch && d->image_length > file_size;
}

bool would_start(const Prediction& p) { return p.result == Result::ImageValid && p.start == Start::Starts; }

std::string verdict(const Prediction& p, size_t file_size, uint16_t board_type) {
    const std::string no = "the loader would NOT start this image: ";
    char text[160];
    if (truncated(p, file_size)) {
        std::snprintf(text, sizeof text, "the file is truncated: it has %zu bytes, its descriptor says %u", file_size,
                      unsigned(deciding_descriptor(p)->image_length));
        return no + text;
    }
    if (p.result == Result::WrongBoardType) {
        std::snprintf(text, sizeof text, "it is built for board type 0x%04x, not 0x%04x",
                      unsigned(deciding_descriptor(p)->board_type), unsigned(board_type));
        return no + text;
    }
    if (p.result != Result::ImageValid) return no + refusal_reason(p.result);
    if (p.start != Start::Starts) return no + "the check passes, but " + start_refusal_reason(p.start);
    return "the loader would start this image";
}

std::string not_raw_image(const Bytes& file) {
    static const uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    if (file.size() >= sizeof kElfMagic && std::equal(kElfMagic, kElfMagic + sizeof kElfMagic, file.begin())) {
        return "this is an ELF file, not a raw image: give the .bin that the build makes from it "
               "(arm-none-eabi-objcopy -O binary)";
    }
    // Intel HEX: text lines of ':' and hex digits.
    auto hex_text = [&file] {
        constexpr size_t kLookAt = 64;
        // Starts at 1 because the caller tests the colon. Only the first 64 bytes are examined,
        // and one other character among them, such as a binary byte, is enough to rule out Intel
        // HEX.
        for (size_t i = 1; i < file.size() && i < kLookAt; ++i) {
            const uint8_t c = file[i];
            if (!std::isxdigit(c) && c != '\r' && c != '\n' && c != ':') return false;
        }
        return file.size() > 1;
    };
    if (!file.empty() && file[0] == ':' && hex_text()) {
        return "this is an Intel HEX file, not a raw image: give the .bin "
               "(arm-none-eabi-objcopy -I ihex -O binary)";
    }
    return "";
}

std::string read_raw_image(const std::string& path, Bytes* out) {
    std::string error;
    if (!cli::read_file(path, out, &error)) return error;
    if (out->empty()) return path + " is empty";
    const std::string not_raw = not_raw_image(*out);
    return not_raw.empty() ? "" : path + ": " + not_raw;
}

const char* stamp_error_text(StampError e) {
    switch (e) {
        case StampError::None:
            return "stamped";
        case StampError::NoSignature:
            return "no descriptor signature (form A or B) in the image";
        case StampError::TooLarge:
            return "image larger than the application area";
        case StampError::TooShort:
            return "image too short: it ends inside its descriptor";
    }
    return "?";
}

StampError stamp(Bytes& image, uint16_t board_type, Descriptor* stamped, uint32_t area_size) {
    if (image.size() > area_size) return StampError::TooLarge;
    std::optional<Descriptor> d = find_descriptor(image, Form::A, area_size);
    if (!d) d = find_descriptor(image, Form::B, area_size);
    if (!d) return StampError::NoSignature;
    const Layout& l = layout(d->form);
    // All refusals come before the first write. This one also ensures that the put calls cannot
    // grow the image and that compute_crcs returns a value to dereference, as offset + size lies
    // beyond excluded_end in both forms.
    if (image.size() < size_t(d->offset) + l.size) return StampError::TooShort;

    d->image_length = uint32_t(image.size());
    d->board_type = board_type;
    put32(image, d->offset + l.image_length_at, d->image_length);
    // The board type lies at 26 or 102, inside the range of the tail CRC, so it has to be written
    // before the CRCs are computed. The CRC fields lie outside both ranges and can be filled in
    // afterwards.
    put16(image, d->offset + l.board_type_at, board_type);
    const Crcs crcs = *compute_crcs(image, *d, area_size);
    d->crc_head = crcs.head;
    d->crc_tail = crcs.tail;
    put32(image, d->offset + l.crc_head_at, crcs.head);
    put32(image, d->offset + l.crc_tail_at, crcs.tail);
    if (stamped) *stamped = *d;
    return StampError::None;
}

Bytes build_image(const ImageRecipe& recipe) {
    const Layout& l = layout(recipe.form);
    if (recipe.descriptor_at + l.size > recipe.length || recipe.length < 4 * kLeadWords)
        throw std::invalid_argument("the descriptor does not fit the image");
    Bytes image(recipe.length);
    // A body that never contains a signature by accident: bytes 0x00..0x3F.
    for (uint32_t i = 0; i < recipe.length; i++) image[i] = uint8_t((i * 7 + 3) & 0x3F);
    put32(image, 0, recipe.sp);
    for (uint32_t i = 1; i < kLeadWords; i++) put32(image, 4 * i, recipe.entry);
    std::copy(l.signature.begin(), l.signature.end(), image.begin() + recipe.descriptor_at);
    // Fields the loader never reads get recognisable values.
    for (uint32_t i = l.image_length_at + 4; i < l.size; i++) image[recipe.descriptor_at + i] = uint8_t(0xA0 + i);
    image.resize(recipe.length);
    if (stamp(image, recipe.board_type) != StampError::None)
        throw std::invalid_argument("image recipe cannot be stamped");
    return image;
}

}  // namespace imagelib

// ---- named fixtures ----

namespace imagelib {

namespace {

constexpr uint32_t kDescriptorAt = 0x100;

Bytes valid(Form form, uint16_t board_type, uint32_t length = 0x400, uint32_t at = kDescriptorAt) {
    ImageRecipe recipe;
    recipe.form = form;
    recipe.board_type = board_type;
    recipe.length = length;
    recipe.descriptor_at = at;
    return build_image(recipe);
}

// Rewrites a field the CRCs do not cover, or one they do (the image then
// fails its CRC).
void set_length(Bytes& image, Form form, uint32_t at, uint32_t length) {
    // The length field is outside both CRCs but sets where the tail CRC stops, so the stored
    // crc_tail can stop matching.
    put32(image, at + layout(form).image_length_at, length);
}

// Restamps after the vector table changed, so that only the start refuses.
Bytes with_lead_word(uint16_t board_type, uint32_t word, uint32_t value) {
    Bytes image = valid(Form::A, board_type);
    put32(image, 4 * word, value);
    stamp(image, board_type);
    return image;
}

// One row of the fixture table. The expected outcome is written out by hand, not taken from
// predict, and make builds the image anew for the given board type. Lambdas without captures
// convert to this plain function pointer.
struct Entry {
    const char* name;
    Result result;
    Start start;
    Bytes (*make)(uint16_t board_type);
};

const Entry kFixtures[] = {
    {"blank", Result::NoDescriptor, Start::LeadWordsErased, [](uint16_t) { return Bytes{}; }},
    {"valid-form-a", Result::ImageValid, Start::Starts, [](uint16_t bt) { return valid(Form::A, bt); }},
    {"valid-form-b", Result::ImageValid, Start::Starts, [](uint16_t bt) { return valid(Form::B, bt); }},
    {"bad-head-crc", Result::CrcMismatch, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt);
         image[0x80] ^= 0x01;  // before the descriptor
         return image;
     }},
    {"bad-tail-crc", Result::CrcMismatch, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt);
         image[image.size() - 1] ^= 0x01;  // the last byte the tail CRC covers
         return image;
     }},
    {"wrong-board-type", Result::WrongBoardType, Start::Starts,
     [](uint16_t bt) { return valid(Form::A, uint16_t(bt ^ 0x0100)); }},
    {"too-large-wrong-board-type", Result::ImageTooLarge, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, uint16_t(bt ^ 0x0100));
         set_length(image, Form::A, kDescriptorAt, kAppAreaSize + 1);  // the size test comes first
         return image;
     }},
    {"too-short", Result::ImageTooShort, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt);
         // 0x100 + 24 - 1 = 0x117, one byte short of the tail start at 0x118.
         set_length(image, Form::A, kDescriptorAt, kDescriptorAt + layout(Form::A).excluded_end - 1);
         return image;
     }},
    {"empty-tail", Result::ImageValid, Start::Starts,
     [](uint16_t bt) {
         // The image ends where the tail CRC would start: crc_tail is 0.
         Bytes image = valid(Form::A, bt);
         // Length 0x118 equals the tail start. The board type at 0x11A then lies past image_length
         // but is still read and compared.
         set_length(image, Form::A, kDescriptorAt, kDescriptorAt + layout(Form::A).excluded_end);
         put32(image, kDescriptorAt + layout(Form::A).crc_tail_at, 0);
         return image;
     }},
    {"form-B-rescues-bad-form-A", Result::ImageValid, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt, 0x800);
         const Layout& b = layout(Form::B);
         std::copy(b.signature.begin(), b.signature.end(), image.begin() + 0x400);
         // Stamp form B by hand: stamp() would pick form A.
         Descriptor d{Form::B, 0x400, 0, 0, uint32_t(image.size()), bt};
         put32(image, 0x400 + b.image_length_at, d.image_length);
         put16(image, 0x400 + b.board_type_at, bt);
         // Form B's head CRC covers 0 to 0x407, including form A's descriptor, so this damage has
         // to be done before form B's CRCs are computed.
         put32(image, kDescriptorAt + layout(Form::A).crc_tail_at, 0xBAD7A11u);
         const Crcs crcs = *compute_crcs(image, d);
         put32(image, 0x400 + b.crc_head_at, crcs.head);
         put32(image, 0x400 + b.crc_tail_at, crcs.tail);
         return image;
     }},
    {"form-B-wrong-board-type", Result::NoDescriptor, Start::Starts,
     [](uint16_t bt) { return valid(Form::B, uint16_t(bt ^ 0x0100)); }},
    {"bad-form-A-bad-form-B", Result::CrcMismatch, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt, 0x800);
         Bytes b = valid(Form::B, bt, 0x800, 0x400);
         std::copy(b.begin() + 0x400, b.begin() + 0x400 + layout(Form::B).size, image.begin() + 0x400);
         return image;  // form A's tail CRC now covers a changed block; form B's head covers form A
     }},
    {"uncovered-bytes-changed", Result::ImageValid, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt);
         // Bytes 20 to 23 lie between the length field and excluded_end, and no field is read from
         // them.
         for (uint32_t i = 20; i < 24; i++) image[kDescriptorAt + i] ^= 0x5A;
         return image;
     }},
    {"covered-byte-changed", Result::CrcMismatch, Start::Starts,
     [](uint16_t bt) {
         Bytes image = valid(Form::A, bt);
         // Byte 24 is the first one the tail CRC covers, and the board type at 26 stays intact, so
         // the fault shows as CrcMismatch.
         image[kDescriptorAt + 24] ^= 0x5A;
         return image;
     }},
    {"erased-lead-words", Result::ImageValid, Start::LeadWordsErased,
     [](uint16_t bt) { return with_lead_word(bt, 3, kErasedWord); }},
    {"entry-outside-area", Result::ImageValid, Start::EntryOutsideArea,
     [](uint16_t bt) { return with_lead_word(bt, 1, kAppBase + kAppAreaSize); }},
    {"entry-below-area", Result::ImageValid, Start::EntryOutsideArea,
     [](uint16_t bt) { return with_lead_word(bt, 1, kAppBase - 1); }},
    {"entry-first-byte", Result::ImageValid, Start::Starts,
     [](uint16_t bt) { return with_lead_word(bt, 1, kAppBase + 1); }},
};

}  // namespace

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const Entry& e : kFixtures) names.push_back(e.name);
    return names;
}

Fixture fixture(const std::string& name, uint16_t board_type) {
    for (const Entry& e : kFixtures) {
        if (name == e.name) return Fixture{e.name, e.make(board_type), e.result, e.start};
    }
    throw std::invalid_argument("unknown image fixture: " + name);
}

}  // namespace imagelib
