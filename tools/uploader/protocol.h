// The bytes of the loader's serial command protocol, as the host sends and
// expects them. Numbers travel as 4-byte little-endian words; every command
// ends with EndOfCommand and is answered by ReplyLead and a status byte,
// after whatever data the command returns.
//
// Written from the protocol's description, not shared with the firmware's
// own table: the upload tests then check the two sides against each other.
#pragma once

#include <cstdint>

namespace uploader {

enum Opcode : uint8_t {
    CmdSync = 0x21,
    CmdGetInfo = 0x22,
    CmdEraseArea = 0x23,
    CmdProgram = 0x27,
    CmdReadBack = 0x28,
    CmdAreaCrc = 0x29,
    CmdReadOtp = 0x2A,
    CmdReadUid = 0x2B,
    CmdChipId = 0x2C,
    CmdChipText = 0x2E,
    CmdBoot = 0x30,
    CmdNoOp = 0x31,
    CmdSetSpeed = 0x33,
    CmdRefused = 0x34,
};

constexpr uint8_t EndOfCommand = 0x20;
constexpr uint8_t ReplyLead = 0x12;
constexpr uint8_t ReplyDone = 0x10;
constexpr uint8_t ReplyFailed = 0x11;
constexpr uint8_t ReplyRefused = 0x13;

enum InfoCode : uint8_t {
    InfoProtocolRevision = 1,
    InfoBoardType = 2,
    InfoBoardRevision = 3,
    InfoAreaSize = 4,
    InfoImageWords = 5,
    InfoExtFlashSize = 6,
};

// The revision of the protocol this client speaks.
constexpr uint32_t kProtocolRevision = 5;
// Largest data block of one CmdProgram: a one-byte length, a multiple of 4.
constexpr uint32_t kMaxProgramBlock = 252;
constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kStatusBytes = 2;
// The loader's rate after reset.
constexpr uint32_t kDefaultBaud = 57600;
// Slowest rate the loader takes for CmdSetSpeed. Below it one byte takes
// longer than the 2 ms end-of-command window of the sync command (about
// 5 kbit/s with 10 bits a byte), so every later command would be refused
// and the board deaf until reset; 9600 keeps a byte (1.04 ms) well inside.
constexpr uint32_t kMinBaud = 9600;
// The loader waits this long after its reply to CmdBoot before it leaves
// its loop and starts the image.
constexpr uint32_t kBootPauseMs = 100;

}  // namespace uploader
