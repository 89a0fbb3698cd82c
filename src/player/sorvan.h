// The player's entry point.
#pragma once

// Runs the player on its command line; main only calls it. It ends the
// process with the run's exit status.
[[noreturn]] void sorvan_main(int argc, char* argv[]);
