// DDBGetObjectStamp: a digest of everything the directory holds for one
// object, so that a caller that remembers a conclusion about the object (a
// password verified a moment ago) can tell, cheaply, that nothing it was
// drawn from has changed since.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "directory.h"
#include "engine.h"
#include "services.h"
#include "store.h"

namespace {

using namespace velmora_directory;

// Every piece goes in with its length first, so that no two different
// objects can feed the same bytes.
void DigestPiece(EVP_MD_CTX *md, const void *bytes, size_t length) {
    uint64_t n = length;
    EVP_DigestUpdate(md, &n, sizeof n);
    if (length) EVP_DigestUpdate(md, bytes, length);
}

void DigestText(EVP_MD_CTX *md, const std::string &text) {
    DigestPiece(md, text.data(), text.size());
}

// Feeds every (attribute, value) of the object, the password's included;
// false on a storage failure.
bool DigestValues(EVP_MD_CTX *md, Lease &lease, int64_t id) {
    StoreStatement *st = lease.Statement(STMT_EXPORT_VALUES);
    if (!st) return false;
    st->BindInt(1, id);
    StepResult rc;
    while ((rc = st->Step()) == STEP_ROW) {
        for (int column = 0; column < 2; column++) {
            size_t length = 0;
            const char *text = st->Text(column, &length);
            DigestPiece(md, text, length);
        }
    }
    st->Reset();
    if (rc != STEP_DONE) {
        ReportStorageError("cannot read an object's values", lease.store());
        return false;
    }
    return true;
}

}  // namespace

extern "C" int DDBGetObjectStamp(const char *object, unsigned char *stamp, DDBValueStruct *vs) {
    if (!object || !stamp) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveName(object, vs ? vs->context : nullptr, full, sizeof full)) return 0;

    // The lookup and the read see one state of the directory.
    ScopedRead scope;
    ObjectInfo info;
    int found = LookupObject(full, &info);
    if (found != 1) return found < 0 ? DDB_STORAGE_ERROR : 0;
    Lease lease;
    if (lease.state() != LEASE_OK) return DDB_STORAGE_ERROR;

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return DDB_STORAGE_ERROR;
    }
    int64_t id = info.EffectiveId();
    DigestPiece(md, &id, sizeof id);
    DigestText(md, info.EffectiveName());
    DigestText(md, info.EffectiveClass());
    bool ok = DigestValues(md, lease, id);
    unsigned int length = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (ok && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == DDB_STAMP_SIZE) {
        std::memcpy(stamp, digest, DDB_STAMP_SIZE);
    } else {
        ok = false;
    }
    EVP_MD_CTX_free(md);
    return ok ? 1 : DDB_STORAGE_ERROR;
}
