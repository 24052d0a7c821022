# The chip image: bootloader.elf, .bin, .hex, .map and the size report.
file(GLOB ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/target/*.cpp)
set(LOADER_LD ${CMAKE_SOURCE_DIR}/arch/target/bootloader.ld)

add_executable(bootloader.elf ${FIRMWARE_SOURCES} ${ARCH_SOURCES})
target_include_directories(bootloader.elf PRIVATE ${FIRMWARE_INCLUDES})
# Link-time optimisation across the firmware (the toolchain file passes the
# CPU flags to the link, where the code is generated). The start-up file
# stays a plain object: its assembly calls __early_init and startup_c by
# name, which the optimiser cannot see; the linker can.
target_compile_options(bootloader.elf PRIVATE ${FIRMWARE_CXX_FLAGS} -flto)
target_link_options(bootloader.elf PRIVATE -flto)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/target/startup.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
# memcpy and memset of our own: the compiler emits calls to them after link-
# time optimisation, and must not recognise their loops as calls to them.
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/target/memory_functions.cpp
    PROPERTIES COMPILE_OPTIONS "-fno-lto;-fno-tree-loop-distribute-patterns")
# State that only a debugger reads (the thread list, the flash failure
# record): without a reader in the code the optimiser would drop it and
# every store to it. Named to the linker, it stays as it is without LTO.
target_link_options(bootloader.elf PRIVATE -Wl,--undefined=ch_threads -Wl,--undefined=_flash_fail_line
    -Wl,--undefined=_flash_fail_addr -Wl,--undefined=_flash_fail_buf -Wl,--undefined=_flash_fail_count)
target_link_options(bootloader.elf PRIVATE -T${LOADER_LD} -Wl,-Map=${CMAKE_BINARY_DIR}/bootloader.map -Wl,--print-memory-usage)
# No allocator: the C library's _free_r goes to our free, which releases nothing.
target_link_options(bootloader.elf PRIVATE -Wl,--wrap=_free_r)
set_target_properties(bootloader.elf PROPERTIES LINK_DEPENDS ${LOADER_LD})

add_custom_command(TARGET bootloader.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary bootloader.elf bootloader.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex bootloader.elf bootloader.hex
    COMMAND ${CMAKE_COMMAND} -DELF=bootloader.elf -DNM=arm-none-eabi-nm -DOUT=${CMAKE_BINARY_DIR}/size-report.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    BYPRODUCTS bootloader.bin bootloader.hex bootloader.map size-report.txt
    VERBATIM)

# Applications for the loader: the kit (orvel_add_app) and the examples.
include(${CMAKE_SOURCE_DIR}/app/app.cmake)
file(GLOB TARGET_SUBPROJECTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*/CMakeLists.txt)
foreach(sub ${TARGET_SUBPROJECTS})
    get_filename_component(sub_dir ${sub} DIRECTORY)
    add_subdirectory(${sub_dir})
endforeach()

# The test application of the emulator runner's hand-off scenarios
# (tests/unit/emu_app_fw.*): its ELF names its code in fault reports, its
# raw image is what the tests stamp and put into the application area.
set(EMU_APP_LD ${CMAKE_SOURCE_DIR}/tests/unit/emu_app_fw.ld)
add_executable(emu_app_fw.elf ${CMAKE_SOURCE_DIR}/tests/unit/emu_app_fw.cpp)
target_compile_options(emu_app_fw.elf PRIVATE -Os -Wall -Wextra -Werror)
target_link_options(emu_app_fw.elf PRIVATE -nostdlib -T${EMU_APP_LD})
set_target_properties(emu_app_fw.elf PROPERTIES LINK_DEPENDS ${EMU_APP_LD})
add_custom_command(TARGET emu_app_fw.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary emu_app_fw.elf emu_app_fw.bin
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    BYPRODUCTS emu_app_fw.bin
    VERBATIM)
