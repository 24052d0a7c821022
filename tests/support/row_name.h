// Test names for table rows run as parameterised tests, so that ctest sees
// each row as a test of its own and runs the rows side by side.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

// The row's `name` with every character that is not a letter or a digit
// made '_' (gtest takes nothing else). Names must stay unique per table.
template <typename Row>
std::string row_test_name(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

}  // namespace testsupport
