// placeholder: replaced by the protocol engine
#include "result.h"
int SendResult(Connection *, int, int, const char *, int, const char *) { return 1; }
