// placeholder: replaced by the search engine
#include "search.h"
#include "result.h"
void HandleSearch(Connection *c, int messageID, int, char *) { SendResult(c, 0x65, 0, nullptr, messageID, nullptr); }
int ParseFilter(Connection *, int) { return 0; }
