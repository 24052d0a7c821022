// bl_image: inspect and stamp application images for the loader.
//
//   bl_image info FILE [--board-type N]
//   bl_image stamp FILE --board-type N [-o OUT]
//   bl_image --help
//
// FILE is the application binary as it sits at 0x08009000. info checks it
// for this build's board type (board_config::kBoardType) unless
// --board-type names another, and says which one it used.
#pragma once

// Runs one bl_image command line (argv[0] is the program name), printing to
// stdout and errors to stderr. Returns the exit code: 0 when the image is
// valid and would start (info) or was stamped (stamp), 1 when not or when
// stamping was refused, 2 on a usage or file error. Writes no file on a
// refusal.
int bl_image_main(int argc, char** argv);
