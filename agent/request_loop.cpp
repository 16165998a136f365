// placeholder: replaced by the protocol engine
#include "request_loop.h"
extern "C" void *HandleConnection(void *) { return nullptr; }
void HandleBind(Connection *, int, int, char *) {}
