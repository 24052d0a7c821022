// The UAVCAN v0 reference vectors (tests/vectors/uavcan_v0_vectors.json),
// read once, and the cases by their id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

namespace uavcan_vectors {

const json::Value& all();
// The case with this id; a test failure (and the first case) when none has it.
const json::Value& find_case(const std::string& id);
// Its transfer's decoded fields, and its payload bytes.
const json::Value& fields(const std::string& id);
std::vector<uint8_t> payload(const std::string& id);

}  // namespace uavcan_vectors
