// placeholder: replaced by entry encoding
#include "entries.h"
int SendUserEntry(Connection *, int, char *, const char *, DDBValueStruct *) { return 0; }
int SendPersonalEntry(Connection *, int, const char *) { return 1; }
