// placeholder: replaced by the LDIF export
#include "ldif_export.h"
int StartLDIFExport(void) { return 0; }
int WriteLDIFEntry(const char *, const char *, const char *, const char *, const char *, const char *, DDBValueStruct *) { return 0; }
int FinishLDIFExport(void) { return 0; }
