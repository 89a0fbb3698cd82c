// HTTP/1.0 stream opener. (Skeleton.)
#include "sorvan.h"

char* proxyurl = nullptr;
unsigned long proxyip = 0;
unsigned int proxyport = 0;
char* httpauth = nullptr;

int http_open(const char*) { return -1; }
void http_hide_auth(int, char**) {}
