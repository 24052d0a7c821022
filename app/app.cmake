# The application kit's build: orvel_add_app links an application at
# 0x08009000 with the kit and stamps it into a .bin the loader starts.
# Chip build only (the cross compiler is the project's compiler).
#
#   orvel_add_app(NAME name VERSION major.minor SOURCES file...
#                 [INCLUDES dir...] [DEFINITIONS def...])
#
# Produces, in the calling directory's build folder:
#   name.elf  the linked application (for a debugger), name.map
#   name.bin  the stamped image (serial upload, CAN download)
#   name.hex  the same image at 0x08009000 (flash programmer)
# and prints `bl_image info` of the image at the end of the build.
include_guard(GLOBAL)
include(ExternalProject)

set(ORVEL_APP_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})

# bl_image runs on the build machine: built with the host compiler as a
# project of its own.
set(ORVEL_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
ExternalProject_Add(bl_image_host
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/bl_image/standalone
    BINARY_DIR ${ORVEL_HOST_TOOLS_DIR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${ORVEL_HOST_TOOLS_DIR}/bl_image/bl_image)
set(ORVEL_BL_IMAGE ${ORVEL_HOST_TOOLS_DIR}/bl_image/bl_image)

# The board type the loader of this tree accepts, from the one place it is set.
file(STRINGS ${CMAKE_SOURCE_DIR}/board/board_config.h ORVEL_BOARD_TYPE_LINE REGEX "kBoardType = ")
string(REGEX MATCH "0x[0-9A-Fa-f]+" ORVEL_BOARD_TYPE "${ORVEL_BOARD_TYPE_LINE}")

# The kit's own code: start-up, descriptor, requests to the loader, and the
# loader's backup-register access they use.
set(ORVEL_APP_KIT_SOURCES
    ${ORVEL_APP_KIT_DIR}/app_startup.cpp
    ${ORVEL_APP_KIT_DIR}/app_descriptor.cpp
    ${ORVEL_APP_KIT_DIR}/app_boot.cpp
    ${CMAKE_SOURCE_DIR}/board/stm32_util_bootstate.cpp)

function(orvel_add_app)
    cmake_parse_arguments(APP "" "NAME;VERSION" "SOURCES;INCLUDES;DEFINITIONS" ${ARGN})
    if(NOT APP_NAME OR NOT APP_SOURCES)
        message(FATAL_ERROR "orvel_add_app needs NAME and SOURCES")
    endif()
    if(NOT APP_VERSION MATCHES "^([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "orvel_add_app(${APP_NAME}): VERSION must be major.minor, each 0..255")
    endif()
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
    if(major GREATER 255 OR minor GREATER 255)
        message(FATAL_ERROR "orvel_add_app(${APP_NAME}): VERSION parts are bytes (0..255)")
    endif()

    set(elf ${APP_NAME}.elf)
    set(ld ${ORVEL_APP_KIT_DIR}/app.ld)
    add_executable(${elf} ${APP_SOURCES} ${ORVEL_APP_KIT_SOURCES})
    target_include_directories(${elf} PRIVATE ${FIRMWARE_INCLUDES} ${APP_INCLUDES})
    target_compile_definitions(${elf} PRIVATE ORVEL_APP_VERSION_MAJOR=${major} ORVEL_APP_VERSION_MINOR=${minor}
        ${APP_DEFINITIONS})
    # -fno-tree-loop-distribute-patterns keeps the start-up's copy loops
    # from turning into calls of the C library.
    target_compile_options(${elf} PRIVATE ${FIRMWARE_CXX_FLAGS} -Os -fno-tree-loop-distribute-patterns)
    target_link_options(${elf} PRIVATE -T${ld} -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${APP_NAME}.map)
    set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${ld})

    add_custom_command(OUTPUT ${APP_NAME}.bin ${APP_NAME}.hex
        COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${APP_NAME}-unstamped.bin
        COMMAND ${ORVEL_BL_IMAGE} stamp ${APP_NAME}-unstamped.bin --board-type ${ORVEL_BOARD_TYPE} -o ${APP_NAME}.bin
        COMMAND ${CMAKE_OBJCOPY} -I binary -O ihex --change-addresses 0x08009000 ${APP_NAME}.bin ${APP_NAME}.hex
        COMMAND ${ORVEL_BL_IMAGE} info ${APP_NAME}.bin --board-type ${ORVEL_BOARD_TYPE}
        DEPENDS ${elf} bl_image_host
        BYPRODUCTS ${APP_NAME}-unstamped.bin
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        VERBATIM)
    add_custom_target(${APP_NAME} ALL DEPENDS ${APP_NAME}.bin ${APP_NAME}.hex)
endfunction()
