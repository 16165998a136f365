/*
 * handle_pools.h - the index handle pools set up and torn down in a test
 * process the way the agent's start and shutdown do it.  Call on the test's
 * own thread, with no connection or rebuild thread running.
 */
#ifndef VELMORA_TEST_HANDLE_POOLS_H
#define VELMORA_TEST_HANDLE_POOLS_H

/* The store's OpenHandlePools: allocates the two pool arrays and
 * initialises the five semaphores; 1, or 0 when the arrays cannot be
 * allocated (nothing is then left allocated). */
int SetUpHandlePools(void);
/* The store's CloseHandlePools: drains both pools, destroys the semaphores,
 * frees the arrays and resets the record manager. */
void TearDownHandlePools(void);

#endif
