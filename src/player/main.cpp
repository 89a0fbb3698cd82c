// The player program.
#include "sorvan.h"

int main(int argc, char* argv[]) { sorvan_main(argc, argv); }
