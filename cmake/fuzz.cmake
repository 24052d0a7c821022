# The fuzz preset's additions to the host build (cmake/host.cmake): clang
# for everything; tests/fuzz gives the code under test (the firmware and
# the tools' parsers) libFuzzer's coverage and links the fuzz programs with
# libFuzzer itself. The models stay uninstrumented: they are not under test
# and are on the path of every register access. Needs clang and its runtime
# (scripts/bootstrap.sh fuzz).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz preset needs clang (got ${CMAKE_CXX_COMPILER_ID})")
endif()
# clang warns of constants and fields that gcc lets pass, and of a section
# named on a redeclaration (the vector table's); the gcc build keeps its rules.
add_compile_options(-Wno-unused-const-variable -Wno-unused-private-field -Wno-section)
# clang has no exclude list: instrumenting after inlining keeps the C++
# library's inline functions out as well.
set(ORVEL_INSTRUMENT_FUNCTIONS -finstrument-functions-after-inlining)
