// placeholder: replaced by the agent runtime
#include "runtime.h"
extern "C" void ReadConfiguration(void) {}
extern "C" void ASShutdownSigHandler(int) {}
void RunListener(void) {}
void RunListenerSSL(void) {}
