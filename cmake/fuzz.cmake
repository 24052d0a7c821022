# The fuzz preset's additions to the host build (cmake/host.cmake): clang's
# coverage for libFuzzer on every library, so the firmware, the models and
# the tools all guide the fuzzer; the fuzz programs link libFuzzer itself
# (tests/fuzz). Needs clang and its runtime (scripts/bootstrap.sh fuzz).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz preset needs clang (got ${CMAKE_CXX_COMPILER_ID})")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
# clang warns of constants and fields that gcc lets pass, and of a section
# named on a redeclaration (the vector table's); the gcc build keeps its rules.
add_compile_options(-Wno-unused-const-variable -Wno-unused-private-field -Wno-section)
# clang has no exclude list: instrumenting after inlining keeps the C++
# library's inline functions out as well.
set(ORVEL_INSTRUMENT_FUNCTIONS -finstrument-functions-after-inlining)
