// qrtaudit: the messaging server's user audit tool.
#include "options.h"

int main(int argc, char *argv[]) { return RunAudit(argc, argv); }
