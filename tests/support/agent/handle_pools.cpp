#include "handle_pools.h"

#include "store/address_book.h"

int SetUpHandlePools(void) { return OpenHandlePools(); }

void TearDownHandlePools(void) { CloseHandlePools(); }
