// placeholder: replaced by the protocol engine
#include "mail_address.h"
int BuildMailAddress(char *, const char *, char *out, DDBValueStruct *) { out[0] = 0; return 1; }
