// The image's application descriptor, with the version the build names
// (ORVEL_APP_VERSION_MAJOR / _MINOR, set by orvel_add_app). bl_image stamp
// fills its CRCs, length and board type after the link.
#include "app/app.h"

namespace app {

__attribute__((used, section(".app_descriptor"))) const AppDescriptor app_descriptor = {
    {0x40, 0xa2, 0xe4, 0xf1, 0x64, 0x68, 0x91, 0x06},
    0,
    0,
    0,
    0,
    ORVEL_APP_VERSION_MAJOR,
    ORVEL_APP_VERSION_MINOR,
    0,
    {},
};

}  // namespace app
