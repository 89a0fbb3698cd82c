// Version and date strings shown in the title banner.
#pragma once

#define prgVersion "0.1.0"
#define prgDate "2026/12/23"
