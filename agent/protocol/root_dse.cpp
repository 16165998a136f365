// The root DSE: one entry, the same for every client, built from what the
// agent supports at the moment (StartTLS only while a certificate is in
// service) and the domains it serves.
#include "protocol/root_dse.h"

#include <pthread.h>
#include <string.h>

#include "directory.h"
#include "dn_escape.h"
#include "globals.h"
#include "protocol/extended.h"
#include "protocol/fixed_entry.h"
#include "protocol/subschema.h"
#include "store/address_book.h"
#include "store/mail_address.h"
#include "text.h"
#include "wire/controls.h"
#include "wire/ldap.h"
#include "wire/result.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace {

/* The dc= names, one after the other, each NUL-terminated. */
struct NamingContexts {
    int count;
    size_t used;
    char text[NAMING_CONTEXTS_TEXT_SIZE];
};

/* The list as last made, and the index generation it was made for (the
 * rebuild is what reads the directory again; the list follows it).
 * Guarded by NamingContextsLock. */
pthread_mutex_t NamingContextsLock = PTHREAD_MUTEX_INITIALIZER;
NamingContexts KeptContexts;
int KeptContextsMade = 0;
unsigned KeptGeneration = 0;

/* Adds the dc= name of domain unless it is listed already (domains are
 * compared ignoring case) or there is no room left. */
void AddDomain(NamingContexts *list, const char *domain) {
    if (list->count >= NAMING_CONTEXTS_MAX) return;
    char name[3 * MAIL_ADDRESS_SIZE];
    size_t length = FormatDomainName(domain, name, sizeof name);
    if (length == 0 || length + 1 > sizeof list->text - list->used) return;
    const char *listed = list->text;
    for (int i = 0; i < list->count; i++, listed += strlen(listed) + 1) {
        if (EqualsIgnoreCase(listed, name)) return;
    }
    memcpy(list->text + list->used, name, length + 1);
    list->used += length + 1;
    list->count++;
}

/* The official name first, then each context's domain in the order of
 * "Velmora:Context".  A context whose domain cannot be read is left out
 * this time. */
void MakeNamingContexts(NamingContexts *list) {
    list->count = 0;
    list->used = 0;
    AddDomain(list, OfficialName);
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    char domain[MAIL_ADDRESS_SIZE];
    for (unsigned int i = 0; i < Contexts.count && Contexts.values; i++) {
        if (!Contexts.values[i]) continue;
        if (BuildContainerMailDomain(Contexts.values[i], OfficialName, domain, &vs))
            AddDomain(list, domain);
    }
    DDBDestroyValueStruct(&vs);
}

/* The list for the index generation in service into *list. */
void CurrentNamingContexts(NamingContexts *list) {
    unsigned generation = IndexGenerationNumber(nullptr);
    pthread_mutex_lock(&NamingContextsLock);
    int fresh = KeptContextsMade && KeptGeneration == generation;
    if (fresh) memcpy(list, &KeptContexts, sizeof *list);
    pthread_mutex_unlock(&NamingContextsLock);
    if (fresh) return;
    // Made outside the lock: two threads may both make it, alike.
    MakeNamingContexts(list);
    pthread_mutex_lock(&NamingContextsLock);
    memcpy(&KeptContexts, list, sizeof *list);
    KeptGeneration = generation;
    KeptContextsMade = 1;
    pthread_mutex_unlock(&NamingContextsLock);
}

/* 1 when the request is base "", scope base and a presence filter. */
int AsksForRootDSE(Connection *c, int position) {
    FixedEntryRequest request;
    return ReadFixedEntryRequest(c, position, &request) && request.baseLength == 0 &&
           request.scope == LDAP_SEARCH_SCOPE_BASE &&
           RequestBytes(c)[request.filter] == LDAP_TAG_FILTER_PRESENT;
}

/* Queues the entry; 0 when it could not be built. */
int QueueRootDSE(Connection *c, int messageID) {
    NamingContexts contexts;
    CurrentNamingContexts(&contexts);
    const char *names[NAMING_CONTEXTS_MAX + 1];
    const char *name = contexts.text;
    for (int i = 0; i < contexts.count; i++, name += strlen(name) + 1) names[i] = name;
    names[contexts.count] = nullptr;
    const char *extensions[3];
    SupportedExtensions(extensions);
    static const char *const top[] = {"top", nullptr};
    static const char *const subschema[] = {SUBSCHEMA_DN, nullptr};
    static const char *const version[] = {"3", nullptr};
    static const char *const vendor[] = {"Velmora", nullptr};
    static const char *const vendorVersion[] = {VELMORA_VERSION, nullptr};
    // No SASL mechanism is offered: supportedSASLMechanisms has no value,
    // and an attribute without values is left out.
    const FixedAttribute attributes[] = {
        {"objectClass", top},
        {"namingContexts", names},
        {"subschemaSubentry", subschema},
        {"supportedLDAPVersion", version},
        {"supportedExtension", extensions},
        {"supportedControl", SupportedControls},
        {"vendorName", vendor},
        {"vendorVersion", vendorVersion},
    };
    return QueueFixedEntry(c, messageID, "", attributes,
                           (int)(sizeof attributes / sizeof attributes[0]));
}

}  // namespace

size_t FormatDomainName(const char *domain, char *out, size_t size) {
    size_t used = 0;
    const char *label = domain ? domain : "";
    while (*label) {
        size_t labelLength = strcspn(label, ".");
        if (labelLength > 0) {
            size_t escaped = EscapedDNValueLength(label, labelLength);
            size_t need = (used > 0 ? 1 : 0) + 3 + escaped;
            if (need + 1 > size - used) {
                if (size > 0) out[0] = 0;
                return 0;
            }
            if (used > 0) out[used++] = ',';
            memcpy(out + used, "dc=", 3);
            used += 3;
            used += EscapeDNValue(out + used, label, labelLength);
        }
        label += labelLength;
        if (*label == '.') label++;
    }
    if (size > 0) out[used] = 0;
    return used;
}

int AnswerRootDSE(Connection *c, int messageID, int position) {
    if (!AsksForRootDSE(c, position)) return 0;
    QueueRootDSE(c, messageID);
    SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
    return 1;
}
