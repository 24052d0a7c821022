# The host build: the modelled board (libsim), the firmware against it
# (libfirmware), tests and tools, all under ASan and UBSan.
set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${SANITIZERS} -g)
add_link_options(${SANITIZERS})

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(sim SHARED ${SIM_SOURCES})
target_include_directories(sim PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(sim PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)

# The firmware is its own shared library so that a simulated reset can give
# it fresh static state (sim/statics.cpp). -Bsymbolic keeps its calls to its
# own functions (main, free) inside it; the version script hides those.
file(GLOB ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/host/*.cpp)
add_library(firmware SHARED ${FIRMWARE_SOURCES} ${ARCH_SOURCES})
target_include_directories(firmware PUBLIC ${FIRMWARE_INCLUDES})
target_compile_options(firmware PRIVATE ${FIRMWARE_CXX_FLAGS})
target_link_libraries(firmware PUBLIC sim)
target_link_options(firmware PRIVATE -Wl,-Bsymbolic -Wl,-z,norelro
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/arch/host/firmware.map)

enable_testing()

file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(testsupport STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(testsupport PUBLIC firmware sim GTest::gtest)
# Tests must see the firmware's own globals: -Bsymbolic binds the firmware to
# its definitions, so a test compiled as PIE would read a copy-relocated
# duplicate instead. PIC code reaches them through the GOT.
target_compile_options(testsupport PUBLIC -fPIC)
# Reference data the tests read at run time (tests/vectors).
target_compile_definitions(testsupport PUBLIC ORVEL_TEST_VECTORS_DIR="${CMAKE_SOURCE_DIR}/tests/vectors")

# Host tools and their libraries (tools/<name>/CMakeLists.txt).
file(GLOB TOOL_SUBPROJECTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/CMakeLists.txt)
foreach(sub ${TOOL_SUBPROJECTS})
    get_filename_component(sub_dir ${sub} DIRECTORY)
    add_subdirectory(${sub_dir})
endforeach()

# One test program per file; each links whatever tool libraries exist.
file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp ${CMAKE_SOURCE_DIR}/tests/scenario/*_test.cpp)
# Tests that derive from or construct the firmware's polymorphic classes
# (the CAN interface) are compiled as the firmware is, without RTTI: the
# firmware has no type information for them to refer to.
set(NO_RTTI_TESTS ${CMAKE_SOURCE_DIR}/tests/unit/can_hal_test.cpp ${CMAKE_SOURCE_DIR}/tests/scenario/can_driver_test.cpp)
set_source_files_properties(${NO_RTTI_TESTS} PROPERTIES COMPILE_OPTIONS "-fno-rtti;-fno-sanitize=vptr")
foreach(src ${TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE testsupport GTest::gtest_main ${ORVEL_TOOL_LIBRARIES})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endforeach()

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*.cpp)
if(BENCH_SOURCES)
    add_executable(bench ${BENCH_SOURCES})
    target_link_libraries(bench PRIVATE testsupport ${ORVEL_TOOL_LIBRARIES})
endif()
