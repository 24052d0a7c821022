/*
 * Hands the process arguments to bl_image_main and returns its exit code.
 */
#include "bl_image_cli.h"

int main(int argc, char** argv) { return bl_image_main(argc, argv); }
