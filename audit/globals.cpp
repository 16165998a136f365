// qrtaudit's process-wide variables, in one place so that every module and
// every test links against the same definitions.
#include "globals.h"

extern "C" {

int Exiting = 0;
int Detailed = 0;
int Progress = 1;
char AuditLog[AUDIT_PATH_SIZE] = "sys:/velmora/mail/dbf/qrtaudit.log";
char AuditDetails[AUDIT_PATH_SIZE] = "sys:/velmora/mail/dbf/qrtaudit.csv";
int TGid = 0;
int FailedOutputs = 0;

}  // extern "C"
