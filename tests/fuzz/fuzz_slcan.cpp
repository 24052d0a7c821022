// The SLCAN line codec on arbitrary bytes, both sides: the host's decoder
// fed in pieces of any size, and the adapter's command parser. A frame
// either side accepts is a valid frame that encodes to a line decoding to
// the same frame; the adapter answers every command with OK, BEL or a
// reply line.
//
// Input: byte 0 seeds the piece sizes, the rest is the byte stream.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "slcan.h"

namespace {

using namespace canlink;

void check_round_trip(const Frame& f) {
    FUZZ_CHECK(f.valid(), "an invalid frame (id 0x%x, dlc %u) accepted", unsigned(f.id), unsigned(f.dlc));
    const std::string line = slcan::encode_frame(f);
    FUZZ_CHECK(!line.empty() && line.back() == slcan::kOk, "a frame encodes to no line");
    Frame back;
    std::optional<uint16_t> stamp;
    FUZZ_CHECK(slcan::decode_frame(line.substr(0, line.size() - 1), back, stamp) && back == f && !stamp,
               "\"%s\" does not decode to its frame", line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    ++data;
    --size;

    slcan::SlcanDecoder decoder;
    std::vector<slcan::Answer> answers;
    for (size_t at = 0, piece = 1; at < size; at += piece) {
        piece = 1 + (seed + at) % 7;
        if (piece > size - at) piece = size - at;
        decoder.feed(data + at, piece, answers);
    }
    for (const slcan::Answer& a : answers) {
        if (a.kind == slcan::Answer::Kind::Frame) check_round_trip(a.frame);
    }

    std::string to_host;
    slcan::SlcanAdapter adapter(
        slcan::AdapterConfig{},
        [&](const Frame& f) {
            check_round_trip(f);
            return (seed & 1) != 0;
        },
        [&](const std::string& s) { to_host += s; });
    adapter.host_bytes(data, size);
    for (char c : to_host) {
        FUZZ_CHECK(c == slcan::kOk || c == slcan::kRefused || (c >= 0x20 && c < 0x7F), "answer byte 0x%02x",
                   unsigned(uint8_t(c)));
    }
    FUZZ_CHECK(to_host.empty() || to_host.back() == slcan::kOk || to_host.back() == slcan::kRefused,
               "an answer left unterminated");
    return 0;
}
