#include "handle_pools.h"

#include <semaphore.h>
#include <stdlib.h>

#include "store/address_book.h"
#include "globals.h"

int SetUpHandlePools(void) {
    UIDCache = (void **)calloc(UID_CACHESIZE, sizeof(void *));
    DNCache = (void **)calloc(DN_CACHESIZE, sizeof(void *));
    if (UIDCache == nullptr || DNCache == nullptr) {
        free(UIDCache);
        free(DNCache);
        UIDCache = DNCache = nullptr;
        return 0;
    }
    sem_init(&LDAPWriteSemaphore, 0, 1);
    sem_init(&UIDCacheSemaphore, 0, 1);
    sem_init(&UIDLoadSemaphore, 0, UID_CACHESIZE);
    sem_init(&DNCacheSemaphore, 0, 1);
    sem_init(&DNLoadSemaphore, 0, DN_CACHESIZE);
    return 1;
}

void TearDownHandlePools(void) {
    DrainUIDPool();
    DrainDNPool();
    sem_destroy(&LDAPWriteSemaphore);
    sem_destroy(&UIDCacheSemaphore);
    sem_destroy(&UIDLoadSemaphore);
    sem_destroy(&DNCacheSemaphore);
    sem_destroy(&DNLoadSemaphore);
    free(UIDCache);
    free(DNCache);
    UIDCache = DNCache = nullptr;
}
