/*
 * Parses the vector file on the first lookup and answers from that one copy afterwards, so
 * returned references stay valid until the program ends.
 */
#include "uavcan_vectors.h"

#include <gtest/gtest.h>

namespace uavcan_vectors {

const json::Value& all() {
    static const json::Value v = json::load_file(ORVEL_TEST_VECTORS_DIR "/uavcan_v0_vectors.json");
    return v;
}

const json::Value& find_case(const std::string& id) {
    for (const json::Value& c : all()["cases"].items()) {
        if (c["id"].as_string() == id) return c;
    }
    ADD_FAILURE() << "no case " << id;
    // ADD_FAILURE lets the test go on, so a reference is still due.
    return all()["cases"][0];
}

const json::Value& fields(const std::string& id) { return find_case(id)["transfer"]["fields"]; }

std::vector<uint8_t> payload(const std::string& id) {
    return json::hex_bytes(find_case(id)["transfer"]["payload_hex"].as_string());
}

}  // namespace uavcan_vectors
