// placeholder: replaced by the rebuild thread
#include "rebuild.h"
int RebuildRunning = 0;
int RebuildCycles = 0;
void RunRebuildCycle(uint32_t *) {}
extern "C" void *DBAgent(void *) { return nullptr; }
