// Check of the application image in flash.
//
// An image carries a descriptor that its build embeds anywhere in the image
// and that is found by an 8-byte signature. Form A (36 bytes) and form B
// (112 bytes) both hold the image length, the board type and two CRC-32
// values (crc32_small from state 0) that cover the whole image except the
// descriptor's own CRC and length fields.
#pragma once

#include <cstdint>

enum FirmwareCheckResult : uint8_t {
    ImageValid = 0,       // a descriptor matched in every respect
    NoDescriptor = 10,    // no form-A descriptor, and no valid form-B one
    ImageTooLarge = 11,   // form A's image_length exceeds the application area
    WrongBoardType = 12,  // form A was built for another board
    CrcMismatch = 13,     // form A plausible, but a CRC differs
    ImageTooShort = 16,   // form A's image_length ends inside its CRC-excluded block
};

// Checks the application area as it sits in flash, read afresh on every
// call. Examines the first form-A descriptor; if that does not prove the
// image valid, the first form-B descriptor may still do so. A failure of
// form B never changes the code form A gave. Returns ImageValid or the
// reason of failure. Keeps no state, never writes anything.
FirmwareCheckResult check_good_firmware();
