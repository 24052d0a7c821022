// memmem is a GNU extension of <string.h>; newlib declares it only on
// request, the host's C library always.
#define _GNU_SOURCE 1

#include "CheckFirmware.h"

#include <string.h>

#include "arch.h"
#include "board/board_config.h"
#include "crc.h"

namespace {

constexpr uint32_t kSignatureSize = 8;

// What tells the two descriptor forms apart; the fields shared by both sit
// at the same offsets, so one routine checks either.
struct DescriptorForm {
    uint8_t signature[kSignatureSize];
    uint32_t size;           // bytes of the whole descriptor
    uint32_t excluded_end;   // crc_tail covers the image from P + excluded_end on
    uint32_t board_type_at;  // uint16 field
};

constexpr uint32_t kCrcHeadAt = 8;
constexpr uint32_t kCrcTailAt = 12;
constexpr uint32_t kImageLengthAt = 16;

constexpr DescriptorForm kFormA = {{0x40, 0xa2, 0xe4, 0xf1, 0x64, 0x68, 0x91, 0x06}, 36, 24, 26};
constexpr DescriptorForm kFormB = {{0x41, 0xa3, 0xe5, 0xf2, 0x65, 0x69, 0x92, 0x07}, 112, 100, 102};

// Descriptors may sit at any byte offset, so fields are assembled bytewise.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The first signature of `form` in the area less one descriptor, so that
// every field read from a match lies inside the area; nullptr if none.
const uint8_t* find_descriptor(const uint8_t* area, const DescriptorForm& form) {
    const uint32_t searched = board_info.fw_size - form.size;
    return static_cast<const uint8_t*>(memmem(area, searched, form.signature, kSignatureSize));
}

// Result of one descriptor: ImageValid, or the reason it does not prove the
// image (the codes are form A's; form B only ever contributes ImageValid).
FirmwareCheckResult check_descriptor(const uint8_t* area, const uint8_t* desc, const DescriptorForm& form) {
    const uint32_t offset = uint32_t(desc - area);
    const uint32_t image_length = le32(desc + kImageLengthAt);
    if (image_length > board_info.fw_size) return ImageTooLarge;
    if (le16(desc + form.board_type_at) != uint16_t(board_info.board_type)) return WrongBoardType;
    const uint32_t tail_start = offset + form.excluded_end;
    if (image_length < tail_start) return ImageTooShort;
    const uint32_t head = crc32_small(0, area, offset + kCrcHeadAt);
    const uint32_t tail = crc32_small(0, area + tail_start, image_length - tail_start);
    if (head != le32(desc + kCrcHeadAt) || tail != le32(desc + kCrcTailAt)) return CrcMismatch;
    return ImageValid;
}

}  // namespace

FirmwareCheckResult check_good_firmware() {
    const uint8_t* area = arch::mem_ptr(board_config::kAppBase, board_info.fw_size);

    FirmwareCheckResult result = NoDescriptor;
    if (const uint8_t* a = find_descriptor(area, kFormA)) {
        result = check_descriptor(area, a, kFormA);
        if (result == ImageValid) return ImageValid;
    }
    const uint8_t* b = find_descriptor(area, kFormB);
    if (b && check_descriptor(area, b, kFormB) == ImageValid) return ImageValid;
    return result;
}
