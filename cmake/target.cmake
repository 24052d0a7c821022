# The chip image: bootloader.elf, .bin, .hex, .map and the size report.
file(GLOB ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/target/*.cpp)
set(LOADER_LD ${CMAKE_SOURCE_DIR}/arch/target/bootloader.ld)

add_executable(bootloader.elf ${FIRMWARE_SOURCES} ${ARCH_SOURCES})
target_include_directories(bootloader.elf PRIVATE ${FIRMWARE_INCLUDES})
target_compile_options(bootloader.elf PRIVATE ${FIRMWARE_CXX_FLAGS})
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

file(GLOB TARGET_SUBPROJECTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*/CMakeLists.txt)
foreach(sub ${TARGET_SUBPROJECTS})
    get_filename_component(sub_dir ${sub} DIRECTORY)
    add_subdirectory(${sub_dir})
endforeach()
