# The host build: the modelled board (libsim), the firmware against it
# (libfirmware), tests and tools, all under ASan and UBSan. The release
# build (ORVEL_SANITIZE off, preset `release`) is the same code optimised
# without them: the tools and bl_sim as users run them, fast enough for
# bl_sim to keep real time at the highest line and bus rates.
option(ORVEL_SANITIZE "build the host side under ASan and UBSan" ON)
if(ORVEL_SANITIZE)
    set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${SANITIZERS} -g)
    add_link_options(${SANITIZERS})
endif()
# The fuzz preset: the same build with clang and libFuzzer's coverage.
option(ORVEL_FUZZ "clang build of the fuzz targets (tests/fuzz) as libFuzzer programs" OFF)
if(ORVEL_FUZZ)
    include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(sim SHARED ${SIM_SOURCES})
target_include_directories(sim PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(sim PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
# The runner and the models are on the path of every register access the
# firmware makes: optimised (sanitizers stay on), they keep a long run of
# virtual time cheap, while the firmware keeps its debug build.
target_compile_options(sim PRIVATE -O2)

# The firmware is its own shared library so that a simulated reset can give
# it fresh static state (sim/statics.cpp). -Bsymbolic keeps its calls to its
# own functions (main, free) inside it; the version script hides those.
file(GLOB ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/host/*.cpp)
# The test exports live with the test support but must be inside the
# firmware library to reach what its version script hides.
add_library(firmware SHARED ${FIRMWARE_SOURCES} ${ARCH_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/support/firmware/test_exports.cpp)
target_include_directories(firmware PUBLIC ${FIRMWARE_INCLUDES})
target_compile_options(firmware PRIVATE ${FIRMWARE_CXX_FLAGS})
target_link_libraries(firmware PUBLIC sim)
# Every function entry of the firmware reports where it runs (arch/host/
# ramfunc.cpp), so the modelled board stalls code the chip would fetch from
# flash while the flash is busy. arch/host and the models are not firmware.
# The C++ library's inline functions stay out: the models call them too.
if(NOT DEFINED ORVEL_INSTRUMENT_FUNCTIONS)
    set(ORVEL_INSTRUMENT_FUNCTIONS -finstrument-functions -finstrument-functions-exclude-file-list=/usr/include)
endif()
set_property(SOURCE ${FIRMWARE_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${ORVEL_INSTRUMENT_FUNCTIONS})
target_link_options(firmware PRIVATE -Wl,-Bsymbolic -Wl,-z,norelro
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/arch/host/firmware.map)

enable_testing()
include(GoogleTest)

file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(testsupport STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(testsupport PUBLIC firmware sim GTest::gtest uavcan_peers canlink)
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
list(FILTER TEST_SOURCES EXCLUDE REGEX "/emu_[^/]*_test\\.cpp$")
# Tests that derive from or construct the firmware's polymorphic classes
# (the CAN interface) are compiled as the firmware is, without RTTI: the
# firmware has no type information for them to refer to.
set(NO_RTTI_TESTS ${CMAKE_SOURCE_DIR}/tests/unit/can_hal_test.cpp ${CMAKE_SOURCE_DIR}/tests/scenario/can_driver_test.cpp)
set_source_files_properties(${NO_RTTI_TESTS} PROPERTIES COMPILE_OPTIONS "-fno-rtti;-fno-sanitize=vptr")
foreach(src ${TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE testsupport GTest::gtest_main ${ORVEL_TOOL_LIBRARIES})
    # Every test, and every row of a parameterised table, is a ctest test of
    # its own, so that the slow tables run side by side.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
endforeach()

# The application kit's code runs in its test as an application would run
# it on the modelled board.
target_sources(app_kit_test PRIVATE ${CMAKE_SOURCE_DIR}/app/app_boot.cpp ${CMAKE_SOURCE_DIR}/app/app_descriptor.cpp)
target_compile_definitions(app_kit_test PRIVATE ORVEL_APP_VERSION_MAJOR=1 ORVEL_APP_VERSION_MINOR=2)
# The example CAN node's node logic, without its platform.
target_sources(can_node_app_test PRIVATE ${CMAKE_SOURCE_DIR}/examples/can_node/node.cpp)

# The chip's memmem, memcpy and memset, under other names beside the C
# library's, against which their test checks them.
set(CHIP_MEMMEM ${CMAKE_SOURCE_DIR}/arch/target/memmem.cpp)
set_source_files_properties(${CHIP_MEMMEM} PROPERTIES COMPILE_OPTIONS "-U_GNU_SOURCE;-Dmemmem=chip_memmem")
set(CHIP_MEMORY_FUNCTIONS ${CMAKE_SOURCE_DIR}/arch/target/memory_functions.cpp)
set_source_files_properties(${CHIP_MEMORY_FUNCTIONS} PROPERTIES COMPILE_OPTIONS
    "-Dmemcpy=chip_memcpy;-Dmemset=chip_memset;-fno-tree-loop-distribute-patterns")
target_sources(chip_string_test PRIVATE ${CHIP_MEMMEM} ${CHIP_MEMORY_FUNCTIONS})

# One benchmark program per file: `bench` is the serial update's, each other
# file gives a program of its own name; `make bench` runs them all.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*_bench.cpp)
# The emulator's benchmark is built with the emulator runner below.
list(FILTER BENCH_SOURCES EXCLUDE REGEX "/emu_[^/]*\\.cpp$")
foreach(src ${BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    if(name STREQUAL "serial_update_bench")
        set(name bench)
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE testsupport ${ORVEL_TOOL_LIBRARIES})
endforeach()

# The emulator runner: the chip image on Unicorn (libunicorn-dev, installed
# by scripts/bootstrap.sh). Its tests run small chip programs built here with
# the cross compiler.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
endif()
find_program(ARM_CXX arm-none-eabi-g++)
if(UNICORN_FOUND)
    file(GLOB EMU_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/emu/*.cpp)
    add_library(emu STATIC ${EMU_SOURCES})
    target_include_directories(emu PUBLIC ${CMAKE_SOURCE_DIR}/sim/emu ${CMAKE_SOURCE_DIR}/sim)
    # Optimised even in the debug build: its hooks run at every code block.
    target_compile_options(emu PRIVATE -Wconversion -Wsign-conversion -Wshadow -O2)
    target_link_libraries(emu PUBLIC firmware sim PkgConfig::UNICORN)

    if(ARM_CXX)
        set(EMU_FW ${CMAKE_BINARY_DIR}/emu_core_fw.elf)
        add_custom_command(OUTPUT ${EMU_FW}
            COMMAND ${ARM_CXX} -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -O2 -g
                    -fno-exceptions -fno-rtti -ffreestanding -nostartfiles -nostdlib
                    -T ${CMAKE_SOURCE_DIR}/tests/unit/emu_core_fw.ld
                    ${CMAKE_SOURCE_DIR}/tests/unit/emu_core_fw.cpp -lgcc -o ${EMU_FW}
            DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/emu_core_fw.cpp ${CMAKE_SOURCE_DIR}/tests/unit/emu_core_fw.ld
            VERBATIM)
        add_custom_target(emu_core_fw DEPENDS ${EMU_FW})
        add_executable(emu_core_test ${CMAKE_SOURCE_DIR}/tests/unit/emu_core_test.cpp)
        add_dependencies(emu_core_test emu_core_fw)
        target_compile_options(emu_core_test PRIVATE -Wconversion -Wsign-conversion -Wshadow)
        target_compile_definitions(emu_core_test PRIVATE EMU_CORE_FW="${EMU_FW}")
        target_link_libraries(emu_core_test PRIVATE emu GTest::gtest_main)
        add_test(NAME emu_core_test COMMAND emu_core_test)
        set_tests_properties(emu_core_test PROPERTIES TIMEOUT 600)
    endif()

    # Tests of the chip image itself; `make test` builds it before they run.
    set(CHIP_IMAGE ${CMAKE_SOURCE_DIR}/build/target/bootloader.elf)
    foreach(name emu_chip_test)
        add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/unit/${name}.cpp)
        target_compile_options(${name} PRIVATE -Wconversion -Wsign-conversion -Wshadow)
        target_compile_definitions(${name} PRIVATE CHIP_IMAGE="${CHIP_IMAGE}")
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${name} PRIVATE emu imagelib GTest::gtest_main)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    endforeach()

    add_executable(emu_bench ${CMAKE_SOURCE_DIR}/tests/bench/emu_bench.cpp)
    target_compile_options(emu_bench PRIVATE -Wconversion -Wsign-conversion -Wshadow)
    target_compile_definitions(emu_bench PRIVATE CHIP_IMAGE="${CHIP_IMAGE}")
    target_include_directories(emu_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(emu_bench PRIVATE emu ${ORVEL_TOOL_LIBRARIES})

    # bl_sim --emulate runs the chip image.
    target_link_libraries(bl_sim PRIVATE emu)

    # Scenarios written once for both runners (tests/scenario/runner_fixture.h).
    foreach(name boot_decision_test upload_test power_loss_test watchdog_handoff_test bringup_scenario_test
                 can_node_test can_download_test flash_fault_test)
        target_link_libraries(${name} PRIVATE emu)
        target_compile_definitions(${name} PRIVATE CHIP_IMAGE="${CHIP_IMAGE}")
    endforeach()
    # The application after the hand-off: the example and the test
    # application of the chip build.
    target_link_libraries(application_run_test PRIVATE emu)
    target_compile_definitions(application_run_test PRIVATE CHIP_IMAGE="${CHIP_IMAGE}"
        BLINK_IMAGE="${CMAKE_SOURCE_DIR}/build/target/examples/blink/blink.bin"
        EMU_APP_IMAGE="${CMAKE_SOURCE_DIR}/build/target/emu_app_fw.bin"
        EMU_APP_ELF="${CMAKE_SOURCE_DIR}/build/target/emu_app_fw.elf"
        CAN_NODE_IMAGE="${CMAKE_SOURCE_DIR}/build/target/examples/can_node/can_node.bin"
        CAN_NODE_NEXT_IMAGE="${CMAKE_SOURCE_DIR}/build/target/examples/can_node/can_node_next.bin")
else()
    message(WARNING "Unicorn (pkg-config unicorn) not found: the emulator runner is not built; run scripts/bootstrap.sh")
endif()

# Fuzz targets; in the host build they replay their corpora as tests.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz)
