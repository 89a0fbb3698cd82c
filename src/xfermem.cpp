// Shared-memory transfer ring. (Skeleton.)
#include "xfermem.h"

// No call here touches its arguments, so xfermem_init leaves the caller's descriptor pointer as it
// was.
void xfermem_init(xfermem_desc**, int, int, int) {}
void xfermem_done(xfermem_desc*) {}
void xfermem_init_writer(xfermem_desc*) {}
void xfermem_init_reader(xfermem_desc*) {}
// Free and used space are both 0, whatever the descriptor.
int xfermem_get_freespace(xfermem_desc*) { return 0; }
int xfermem_get_usedspace(xfermem_desc*) { return 0; }
int xfermem_getcmd(int, int) { return 0; }
int xfermem_putcmd(int, unsigned char) { return 1; }
int xfermem_block(int, xfermem_desc*) { return -1; }
