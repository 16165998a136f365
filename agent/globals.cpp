// The agent's process-wide variables, in one place so that every module and
// every test links against the same definitions.
#include "globals.h"

extern "C" {

int Exiting = 0;
int Tid = 0;
int TGid = 0;

int ServerSocket = -1;
int ServerSocketSSL = -1;
int ServerSocket6 = -1;
int ServerSocketSSL6 = -1;
int LDAP_LISTEN_PORT = 0;
int LDAP_SSL_LISTEN_PORT = 0;
SSL_CTX *SSLContext = nullptr;
TLSSessionSource StartTLSSessions = nullptr;
int HighestSocket = 3;

char OfficialName[OFFICIAL_NAME_SIZE] = "";
char DBF_DIR[DBF_DIR_SIZE] = "";
DDBValueStruct Contexts = {};
int DBCycleTime = 86400;

int DoLDAP = 0;
int DoLDIF = 0;
int DoPersonal = 0;
int StandardSearchMode = 0;
int TypoMatches = TYPO_MATCHES_DEFAULT;
int LDAPRequireBaseDN = 0;
int LDAPRequireAuth = 0;
int UseUsersBaseDN = 0;

void **UIDCache = nullptr;
void **DNCache = nullptr;
int UIDCacheTop = 0;
int DNCacheTop = 0;
int UIDCacheCount = 0;
int DNCacheCount = 0;

sem_t LDAPWriteSemaphore;
sem_t UIDCacheSemaphore;
sem_t UIDLoadSemaphore;
sem_t DNCacheSemaphore;
sem_t DNLoadSemaphore;

// Bytes 0-11 zero, 12-13 the pool's two letters, 14-15 the value 1 (LE).
unsigned char UIDGlobalClientID[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'I', 'D', 1, 0};
unsigned char DNGlobalClientID[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'D', 'N', 1, 0};

char LDIF_WORKBASE[LDIF_PATH_SIZE] = "/usr/lib/addrbook.wrk";
char LDIF_DATABASE[LDIF_PATH_SIZE] = "/usr/lib/addrbook.ldif";

char SSLCertificateFile[SSL_PATH_SIZE] = "";
char SSLKeyFile[SSL_PATH_SIZE] = "";

int IdleLimitMilliseconds = DEFAULT_IDLE_LIMIT_MS;

int ListenerRunning = 0;
int ListenerSSLRunning = 0;
int StartupComplete = 0;

int RebuildRunning = 0;
int RebuildCycles = 0;
long LastRebuildMilliseconds = 0;
int SwapInProgress = 0;

}  // extern "C"
