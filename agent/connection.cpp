// placeholder: replaced by the agent runtime
#include "connection.h"
ChannelFunction FuncTbl[8] = {};
int IdleLimitMilliseconds = 900000;
int QueueOutput(Connection *, const unsigned char *, int) { return 1; }
int FlushOutput(Connection *) { return 1; }
int CloseConnection(Connection *) { return 0; }
int RegisterConnection(Connection *) { return 1; }
void UnregisterConnection(Connection *) {}
void ShutdownLiveConnections(void) {}
int LiveConnectionCount(void) { return 0; }
Connection *MakeConnection(int, const struct sockaddr_in *) { return nullptr; }
int StartConnectionThread(Connection *) { return 0; }
