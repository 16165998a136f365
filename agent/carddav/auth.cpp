// The login of a CardDAV request: the bind's own check of a name and a
// password (bind/credentials.h).
#include "carddav/auth.h"

#include <string.h>

#include "bind/credentials.h"
#include "carddav/metrics.h"
#include "globals.h"

int CheckLogin(const struct sockaddr_storage *peer, const char *name, const char *password,
               char *userName, char *baseDN) {
    userName[0] = 0;
    baseDN[0] = 0;
    if (!name || !name[0]) {
        // No anonymous access: every request shows whose book it reads.
        CountMetric(METRIC_BINDS_FAILURE);
        return LOGIN_REFUSED;
    }
    DDBValueStruct values;
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, &values);
    if (!vs) return LOGIN_REFUSED;
    const char *secret = password ? password : "";
    CredentialRequest request = {peer, (const unsigned char *)name, (int)strlen(name),
                                 (const unsigned char *)secret, (int)strlen(secret)};
    char message[CREDENTIALS_MESSAGE_SIZE];
    int checked = CheckCredentials(&request, vs, userName, message);
    int result = LOGIN_REFUSED;
    if (checked == CREDENTIALS_OK) {
        result = LOGIN_OK;
        if (UseUsersBaseDN) BaseFromUsersAddress(userName, vs, baseDN);
    } else if (checked == CREDENTIALS_STOPPING) {
        result = LOGIN_STOPPING;
    } else if (checked == CREDENTIALS_UNAVAILABLE) {
        result = LOGIN_UNAVAILABLE;
    }
    DDBDestroyValueStruct(vs);
    return result;
}
