// placeholder: replaced by the protocol engine
#include "ber_reader.h"
int ReadElement(Connection *, unsigned char *, int, int *, int *) { return 0; }
int ReadMessage(Connection *, unsigned char *, int *, int *) { return 0; }
