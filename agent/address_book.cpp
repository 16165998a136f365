// placeholder: replaced by the address-book store
#include "address_book.h"
const char *const UIDPoolOwnerName = "MistralCove KQZ";
const char *const DNPoolOwnerName = "MistralCove WJ";
const char *const UIDRebuildOwnerName = "Mistralcove KQZ";
const char *const DNRebuildOwnerName = "Mistralcove WJ";
int SwapInProgress = 0;
void *AcquireUIDHandle(void) { return nullptr; }
void ReleaseUIDHandle(void *) {}
void *AcquireDNHandle(void) { return nullptr; }
void ReleaseDNHandle(void *) {}
void DrainUIDPool(void) {}
void DrainDNPool(void) {}
int BuildIndexPath(const char *, char *) { return 0; }
