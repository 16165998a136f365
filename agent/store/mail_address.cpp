// A user's mail address: stored with the user, or composed from the short
// name and the mail domain of the nearest container that names one, or of
// the messaging server itself.
#include "store/mail_address.h"

#include <string.h>

#include "messaging.h"
#include "text.h"

/* Removes the values that this call appended after the first `keep`, so the
 * caller's structure is left as it was found. */
static void DropValuesFrom(DDBValueStruct *vs, unsigned int keep) {
    if (vs->count <= keep) return;
    if (keep == 0) {
        DDBFreeValues(vs);
        return;
    }
    // Bounded by the count the structure holds now.
    for (unsigned int n = vs->count; n > keep; n--) {
        if (!DDBFreeValue(n - 1, vs)) break;
    }
}

/* The first value that this call appended, or null when it appended none. */
static const char *NewValue(const DDBValueStruct *vs, unsigned int before) {
    if (vs->count <= before || !vs->values || !vs->values[before]) return nullptr;
    return vs->values[before];
}

/* shortName "@" domain, cut at the buffer's end when over-long (as
 * snprintf would; plain copies, as this runs for every entry sent). */
static void ComposeAddress(char *out, const char *shortName, const char *domain) {
    size_t room = MAIL_ADDRESS_SIZE - 1;
    size_t used = 0;
    const char *pieces[3] = {shortName, "@", domain ? domain : ""};
    for (const char *piece : pieces) {
        size_t n = strlen(piece);
        if (n > room - used) n = room - used;
        memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = 0;
}

/* What TakeReadValue made of one read. */
enum ReadOutcome { READ_FAILED, READ_ABSENT, READ_TAKEN };

/* Turns the result `found` of a read that appended to vs after `before`
 * into the address: the value itself when shortName is null, else
 * shortName "@" value.  The appended values are dropped in every case.  A
 * read that fails is not an absent value: the address composed past it
 * could name another domain than the user's, and the domain decides who
 * sees the entry, so out is emptied then. */
static ReadOutcome TakeReadValue(int found, DDBValueStruct *vs, unsigned int before,
                                 const char *shortName, char *out) {
    if (found < 0) {
        DropValuesFrom(vs, before);
        out[0] = 0;
        return READ_FAILED;
    }
    const char *value = found > 0 ? NewValue(vs, before) : nullptr;
    if (value) {
        if (shortName)
            ComposeAddress(out, shortName, value);
        else
            CopyText(out, MAIL_ADDRESS_SIZE, value);
    }
    DropValuesFrom(vs, before);
    return value ? READ_TAKEN : READ_ABSENT;
}

static int ComposeMailAddress(char *name, const char *defaultDomain, char *out,
                              DDBValueStruct *vs) {
    unsigned int before = vs->count;

    ReadOutcome outcome =
        TakeReadValue(DDBRead(name, "Internet EMail Address", vs), vs, before, nullptr, out);
    if (outcome != READ_ABSENT) return outcome == READ_TAKEN;

    char *lastSlash = strrchr(name, '\\');
    const char *shortName = lastSlash ? lastSlash + 1 : name;
    // Some objects are named by their address already.
    if (strchr(shortName, '@')) {
        CopyText(out, MAIL_ADDRESS_SIZE, shortName);
        return 1;
    }

    outcome = TakeReadValue(MSGGetParentAttribute(name, "Velmora:Domain", vs), vs, before,
                            shortName, out);
    if (outcome != READ_ABSENT) return outcome == READ_TAKEN;

    if (lastSlash) {
        // The container's own domain: the name is cut at its last backslash
        // for the read, and put back before anything else looks at it.
        *lastSlash = 0;
        int found = DDBRead(name, "Velmora:Domain", vs);
        *lastSlash = '\\';
        outcome = TakeReadValue(found, vs, before, shortName, out);
        if (outcome != READ_ABSENT) return outcome == READ_TAKEN;
    }

    ComposeAddress(out, shortName, defaultDomain);
    return 1;
}

int BuildMailAddress(char *name, const char *defaultDomain, char *out, DDBValueStruct *vs) {
    // Up to four reads about one user and its containers: one snapshot and
    // one transaction for all of them (free inside a caller's scope).
    int entered = DDBBeginReadScope();
    int result = ComposeMailAddress(name, defaultDomain, out, vs);
    if (entered) DDBEndReadScope();
    return result;
}

int BuildContainerMailDomain(const char *container, const char *defaultDomain, char *out,
                             DDBValueStruct *vs) {
    // A user's nearest container is the container itself, then the ones
    // above it, as MSGGetParentAttribute walks them for a user.
    int entered = DDBBeginReadScope();
    unsigned int before = vs->count;
    ReadOutcome outcome =
        TakeReadValue(DDBRead(container, "Velmora:Domain", vs), vs, before, nullptr, out);
    if (outcome == READ_ABSENT)
        outcome = TakeReadValue(MSGGetParentAttribute(container, "Velmora:Domain", vs), vs, before,
                                nullptr, out);
    if (outcome == READ_ABSENT) CopyText(out, MAIL_ADDRESS_SIZE, defaultDomain);
    if (entered) DDBEndReadScope();
    return outcome != READ_FAILED;
}
