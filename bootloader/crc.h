// The CRC-32 of the image check and the serial CRC command.
#pragma once

#include <cstdint>

// Reflected CRC-32, polynomial 0xEDB88320, from a 256-word table that the
// first call builds in RAM (1 KB of .bss, about 2048 bitwise steps once),
// with no inversion at the start or the end: the caller passes the state to
// continue from (0 to start) and gets the new state.
// From 0, "abc" gives 0xca6598d0. Reads `size` bytes of buf, nothing else;
// buf needs no alignment. The results are those of the bitwise algorithm,
// byte for byte, for every split of the data into calls.
uint32_t crc32_small(uint32_t crc, const uint8_t* buf, uint32_t size);
