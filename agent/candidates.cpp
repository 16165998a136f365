// placeholder: replaced by candidate collection
#include "search.h"
void CollectCandidates(Connection *, const char *) {}
int ExecuteSearch(Connection *, int, const char *) { return 1; }
