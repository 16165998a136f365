/*
 * entries.cpp - SearchResultEntry messages for directory users and for the
 * bound user's personal address book.
 *
 * Every entry is one message in DER (shortest lengths) written in place by
 * entry_writer.h and appended to the connection's output with QueueOutput.
 * A heap block a large entry needs is recorded in c->pendingBlock while it
 * is alive, so that a failed write, which ends the thread inside
 * QueueOutput, still releases it.
 *
 * Runs on the connection's own thread only.
 */
#include "search/user_entries.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "directory_cache.h"
#include "dn_escape.h"
#include "globals.h"
#include "search/paging.h"
#include "store/mail_address.h"
#include "text.h"
#include "utf8.h"
#include "wire/ldap.h"

/* Number of fields of a personal address-book value, each ended by a CR. */
#define PERSONAL_FIELD_COUNT 11
#define PERSONAL_FIELD_MAIL 1
#define PERSONAL_FIELD_GIVEN 2
#define PERSONAL_FIELD_SURNAME 3
#define PERSONAL_FIELD_PHONE 4

/* Composed texts (objectName, a cn made of given name and surname) are built
 * here when they fit; longer ones, which need uncommonly long directory
 * values, go to the heap for the span of one put. */
#define COMPOSED_LOCAL_SIZE 512

/* The privacy level at which a user is never shown. */
#define PRIVACY_HIDDEN 2

/* The smallest bound of a value sent that the setting may give. */
#define SENT_VALUE_MIN 64
/* Objects whose cut values were logged, remembered at most (a ring: an
 * object may be logged again once this many others were). */
#define CUT_OBJECTS_REMEMBERED 256

int SentValueMax = 0;

namespace {

pthread_mutex_t CutObjectsLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t CutObjects[CUT_OBJECTS_REMEMBERED];
unsigned CutObjectsNext = 0;

/* FNV-1a of an object's name, folded to small letters as the directory
 * compares names. */
uint64_t NameHash(const char *name) {
    uint64_t h = 14695981039346656037ULL;
    for (const char *p = name; *p; p++) {
        h ^= FoldLower((unsigned char)*p);
        h *= 1099511628211ULL;
    }
    return h | 1;
}

int ValueLimit(void);

/* Says once per object that a value of it was cut to the bound: a value
 * of megabytes is a fault of the directory an administrator should see,
 * and one line per search would flood the log. */
void NoteCutValue(const char *object) {
    uint64_t h = NameHash(object);
    pthread_mutex_lock(&CutObjectsLock);
    int known = 0;
    for (uint64_t seen : CutObjects) {
        if (seen == h) known = 1;
    }
    if (!known) CutObjects[CutObjectsNext++ % CUT_OBJECTS_REMEMBERED] = h;
    pthread_mutex_unlock(&CutObjectsLock);
    if (!known)
        syslog(LOG_WARNING, "%s: a value longer than %d bytes is sent cut to that length", object,
               ValueLimit());
}

/* The bound, read from the environment at the first use (by whichever
 * thread comes first: they all read the same). */
int ValueLimit(void) {
    int limit = __atomic_load_n(&SentValueMax, __ATOMIC_RELAXED);
    if (limit > 0) return limit;
    const char *setting = getenv("VELMORA_SENT_VALUE_MAX");
    limit = setting && *setting ? ReadDecimal(setting) : SENT_VALUE_DEFAULT_MAX;
    if (limit < SENT_VALUE_MIN) limit = SENT_VALUE_MIN;
    __atomic_store_n(&SentValueMax, limit, __ATOMIC_RELAXED);
    return limit;
}

struct ComposedText {
    char local[COMPOSED_LOCAL_SIZE];
    char *text;
    size_t length;
    /* The heap refused the room: the text is cut or empty, which is sent
     * but never kept (entry_cache.h). */
    int cut;
};

/* Builds prefix + first, then " " + second when withSecond is set.  The
 * result is in t->text (t->length bytes, NUL-terminated); release it with
 * ReleaseComposed.  Should the heap refuse an over-long text, it is cut to
 * the local buffer rather than lost. */
void ComposeText(ComposedText *t, const char *prefix, const char *first, size_t firstLength,
                 int withSecond, const char *second, size_t secondLength) {
    size_t prefixLength = strlen(prefix);
    size_t total = prefixLength + firstLength + (withSecond ? 1 + secondLength : 0);
    size_t room = sizeof(t->local);

    t->text = t->local;
    t->cut = 0;
    if (total >= room) {
        char *heap = (char *)malloc(total + 1);
        if (heap) {
            t->text = heap;
            room = total + 1;
        } else {
            t->cut = 1;
        }
    }

    size_t used = 0;
    const char *pieces[4] = {prefix, first, withSecond ? " " : "", withSecond ? second : ""};
    size_t lengths[4] = {prefixLength, firstLength, withSecond ? (size_t)1 : 0,
                         withSecond ? secondLength : 0};
    for (int i = 0; i < 4; i++) {
        size_t n = lengths[i];
        if (n > room - 1 - used) n = room - 1 - used;
        memcpy(t->text + used, pieces[i], n);
        used += n;
    }
    t->text[used] = 0;
    t->length = used;
}

void ReleaseComposed(ComposedText *t) {
    if (t->text != t->local) free(t->text);
    t->text = t->local;
    t->length = 0;
}

/* 1 when value goes out as it stands: valid UTF-8 within the bound. */
int SendableAsIs(const char *value, size_t length) {
    return length <= (size_t)ValueLimit() && IsValidUTF8(value, length);
}

/* Puts value into t in the form it is sent (utf8.h: WriteSentUTF8), at
 * most ValueLimit() bytes; *bounded is set when it was cut to the bound.
 * Release it with ReleaseComposed.  Should the heap refuse a long one, the
 * value goes out empty rather than as bytes clients cannot read. */
void ComposeSentValue(ComposedText *t, const char *value, size_t length, int *bounded) {
    size_t total = SentUTF8Length(value, length);
    size_t limit = (size_t)ValueLimit();
    size_t room = total < limit ? total : limit;
    t->text = t->local;
    t->length = 0;
    t->cut = 0;
    if (room >= sizeof(t->local)) {
        char *heap = (char *)malloc(room + 1);
        if (!heap) {
            t->local[0] = 0;
            t->cut = 1;
            return;
        }
        t->text = heap;
    }
    int cut = 0;
    t->length = WriteSentUTF8(t->text, room, value, length, &cut);
    t->text[t->length] = 0;
    if (cut) *bounded = 1;
}

/* Builds the objectName "cn=" + value, the value in its sent form and
 * escaped as an RDN value must be (dn_escape.h).  Release it with
 * ReleaseComposed.  The plain names of nearly every entry need neither and
 * are composed as they stand. */
void ComposeObjectName(ComposedText *t, const char *value, size_t length, int *bounded) {
    if (!SendableAsIs(value, length)) {
        ComposedText sent;
        ComposeSentValue(&sent, value, length, bounded);
        ComposeObjectName(t, sent.text, sent.length, bounded);
        t->cut |= sent.cut;
        ReleaseComposed(&sent);
        return;
    }
    if (!DNValueNeedsEscape(value, length)) {
        ComposeText(t, "cn=", value, length, 0, nullptr, 0);
        return;
    }
    size_t escaped = EscapedDNValueLength(value, length);
    size_t total = 3 + escaped;
    t->text = t->local;
    t->cut = 0;
    if (total >= sizeof(t->local)) {
        char *heap = (char *)malloc(total + 1);
        if (!heap) {
            /* No room for the escaped name: an empty value still makes a
             * DN every reader takes, where a cut one might not. */
            ComposeText(t, "cn=", "", 0, 0, nullptr, 0);
            t->cut = 1;
            return;
        }
        t->text = heap;
    }
    memcpy(t->text, "cn=", 3);
    EscapeDNValue(t->text + 3, value, length);
    t->text[total] = 0;
    t->length = total;
}

/* One SearchResultEntry under construction (entry_writer.h). */
struct EntryEncoder {
    EntryWriter *writer;
    /* A text went out cut for want of memory: the entry is not kept. */
    int cut;
    /* A value was cut to the bound (the object is logged once). */
    int bounded;
};

/* Starts the message: LDAPMessage, messageID, SearchResultEntry, objectName
 * and the attribute list.  A heap block a large entry needs is named by
 * c->pendingBlock while it lives. */
void BeginEntry(Connection *c, EntryEncoder *e, EntryWriter *w, int messageID,
                const ComposedText *objectName) {
    e->writer = w;
    e->cut = objectName->cut;
    e->bounded = 0;
    EntryWriterBegin(w, &c->pendingBlock, messageID, objectName->text, objectName->length);
}

/* Adds one attribute with its single value, in its sent form. */
void PutAttribute(EntryEncoder *e, const char *type, const char *value, size_t valueLength) {
    if (e->writer->failed) return;
    if (!SendableAsIs(value, valueLength)) {
        /* The writer copies the value: the sent form lives for this put. */
        ComposedText sent;
        ComposeSentValue(&sent, value, valueLength, &e->bounded);
        e->cut |= sent.cut;
        EntryWriterPut(e->writer, type, strlen(type), sent.text, sent.length);
        ReleaseComposed(&sent);
        return;
    }
    EntryWriterPut(e->writer, type, strlen(type), value, valueLength);
}

/* Keeps image for key when the directory snapshot is still the one the
 * entry was read in (a snapshot renewed part-way through the reads may
 * not be).  Nothing for a null key. */
void KeepEntry(const EntryCacheKey *key, const EntryImage *image) {
    if (key && key->generation != 0 && DDBReadScopeGeneration() == key->generation)
        EntryCacheStore(key, image);
}

/* Closes the attribute list, the SearchResultEntry and the LDAPMessage and
 * keeps the entry for key (with the mail domain domain, null for none)
 * when there is one.  1 when the message is whole; one an allocation
 * failure left incomplete is released and not kept (0). */
int FinishEntry(EntryEncoder *e, const EntryCacheKey *key = nullptr, const char *domain = nullptr) {
    size_t length = 0;
    const unsigned char *bytes = EntryWriterFinish(e->writer, &length);
    if (!bytes) {
        EntryWriterRelease(e->writer);
        return 0;
    }
    if (key && !e->cut) {
        /* Kept before it is queued: the write may end the thread, and may
         * let go of the snapshot the entry was read in. */
        EntryImage image = {ENTRY_IMAGE_SHOWN, domain != nullptr, domain, nullptr, 0};
        image.body = EntryWriterBody(e->writer, &image.bodyLength);
        KeepEntry(key, &image);
    }
    return 1;
}

/* The privacy level of the user into *level: the first value of
 * "Velmora:Privacy" read as a decimal number, 0 when there is none.
 * Returns 0 when the attribute could not be read: a level that is not
 * known is not 0, and the entry must then not be shown at all.  Leaves
 * scratch empty. */
int ReadPrivacyLevel(const char *dn, DDBValueStruct *scratch, int *level) {
    *level = 0;
    DDBFreeValues(scratch);
    int read = DDBRead(dn, "Velmora:Privacy", scratch);
    if (read > 0 && scratch->count > 0) *level = ReadDecimal(scratch->values[0]);
    DDBFreeValues(scratch);
    return read >= 0;
}

/* Reads the first value of attribute into scratch, after the values already
 * there.  Returns the index of that value, or -1 when the attribute has no
 * value or cannot be read (then *failed is set: the entry goes out without
 * it, but is not kept).  The values of all attributes of one entry are
 * kept side by side in scratch until the entry is encoded, because the cn
 * fallback needs the given name and the surname together. */
int ReadFirstValue(const char *dn, const char *attribute, DDBValueStruct *scratch, int *failed) {
    unsigned int before = scratch->count;
    int read = DDBRead(dn, attribute, scratch);
    if (read < 0) *failed = 1;
    if (read <= 0 || scratch->count <= before) return -1;
    return (int)before;
}

}  // namespace

int QueueEntry(Connection *c, EntryWriter *w) {
    int queued = 0;
    /* A paged search sends only the entries of its page. */
    if (EntryOnPage(c)) {
        size_t length = 0;
        const unsigned char *bytes = EntryWriterMessage(w, &length);
        /* When this message fills the output buffer, queueing it writes to
         * the client; a write that has to wait for the client lets go of
         * the search's directory snapshot first (connection.cpp), so that a
         * slow client never holds a pooled directory connection.  A failed
         * write ends the thread here; CloseConnection then frees a heap
         * block through pendingBlock. */
        if (bytes) queued = QueueOutput(c, bytes, (int)length);
    }
    EntryWriterRelease(w);
    return queued;
}

int SendUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                  DDBValueStruct *scratch) {
    return SendUserEntryKeeping(c, messageID, dn, baseDN, scratch, nullptr);
}

int SendUserEntryKeeping(Connection *c, int messageID, char *dn, const char *baseDN,
                         DDBValueStruct *scratch, const EntryCacheKey *key) {
    EntryWriter w;
    int built = BuildUserEntry(c, messageID, dn, baseDN, scratch, key, &w, nullptr);
    if (built != 1) return built;
    return QueueEntry(c, &w);
}

int SendKeptUserEntry(Connection *c, int messageID, unsigned char *body, size_t bodyLength) {
    /* A paged search sends only the entries of its page. */
    if (!EntryOnPage(c)) return 0;
    size_t length = 0;
    unsigned char *message = EntryWriterFrame(body, bodyLength, messageID, &length);
    return QueueOutput(c, message, (int)length);
}

namespace {

/* What decides whether and how a user is shown. */
struct UserShowing {
    int privacy;
    char mail[MAIL_ADDRESS_SIZE];
    const char *domain; /* in mail; null: none */
};

/* The reads that decide whether the user dn is shown to a search with
 * base baseDN, into *s: 1 shown, 0 declined, USER_ENTRY_UNREADABLE as for
 * BuildUserEntry (whose key and target they take).  Declines are kept for
 * key; scratch is left empty when shown. */
int DecideUserShowing(char *dn, const char *baseDN, DDBValueStruct *scratch,
                      const EntryCacheKey *key, char *target, UserShowing *s) {
    EntryImage declined = {ENTRY_IMAGE_DECLINED, 0, nullptr, nullptr, 0};

    /* The cheap declines come before any directory read; the order of the
     * tests does not change which users are sent. */
    char *slash = strrchr(dn, '\\');
    if (!slash) {
        KeepEntry(key, &declined);
        return 0;
    }
    int haveBase = baseDN && baseDN[0];
    if (!haveBase && LDAPRequireBaseDN) return 0;

    /* A user deleted since the index was built is gone, not an entry made
     * up of its index name: every read below would find nothing and fall
     * back to names derived from the short name.  The lookup also names
     * the object an alias shows.  A lookup that fails declines without
     * keeping anything, since the next search may find the object. */
    char shown[DDB_MAX_NAME];
    if (!DDBGetObjectDetails(dn, 0, 0, shown, nullptr)) return 0;
    shown[DDB_MAX_NAME - 1] = 0;
    if (target) CopyText(target, DDB_MAX_NAME, shown);

    /* The reads that decide whether and how the user is shown fail closed:
     * a storage failure declines the entry (and says so to the caller),
     * where an absent value would have shown it. */
    s->privacy = 0;
    if (!ReadPrivacyLevel(dn, scratch, &s->privacy)) return USER_ENTRY_UNREADABLE;
    if (s->privacy == PRIVACY_HIDDEN) {
        KeepEntry(key, &declined);
        return 0;
    }

    if (!BuildMailAddress(dn, OfficialName, s->mail, scratch)) {
        DDBFreeValues(scratch);
        return USER_ENTRY_UNREADABLE;
    }
    s->mail[MAIL_ADDRESS_SIZE - 1] = 0;
    /* An address without "@" has no domain and cannot match a base. */
    const char *at = strchr(s->mail, '@');
    s->domain = at ? at + 1 : nullptr;
    if (haveBase && (!s->domain || !EqualsIgnoreCase(baseDN, s->domain))) {
        /* Kept without the entry itself: other searches with this base
         * are declined without a read. */
        EntryImage other = {ENTRY_IMAGE_SHOWN, s->domain != nullptr, s->domain, nullptr, 0};
        KeepEntry(key, &other);
        return 0;
    }
    return 1;
}

}  // namespace

int UserEntryShown(char *dn, const char *baseDN, DDBValueStruct *scratch,
                   const EntryCacheKey *key) {
    UserShowing s;
    int shown = DecideUserShowing(dn, baseDN, scratch, key, nullptr, &s) == 1;
    DDBFreeValues(scratch);
    return shown;
}

int BuildUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                   DDBValueStruct *scratch, const EntryCacheKey *key, EntryWriter *w,
                   char *target) {
    UserShowing showing;
    int decided = DecideUserShowing(dn, baseDN, scratch, key, target, &showing);
    if (decided != 1) return decided;
    int privacy = showing.privacy;
    const char *mail = showing.mail;
    const char *domain = showing.domain;
    char *slash = strrchr(dn, '\\');

    /* BuildMailAddress has put the DN back together; the short name is the
     * text after the last backslash. */
    const char *shortName = slash + 1;
    size_t shortLength = strlen(shortName);

    int given = -1, surname = -1, fullName = -1, phone = -1, unit = -1;
    int failed = 0;
    if (privacy == 0) {
        DDBFreeValues(scratch);
        given = ReadFirstValue(dn, "Given Name", scratch, &failed);
        surname = ReadFirstValue(dn, "Surname", scratch, &failed);
        fullName = ReadFirstValue(dn, "Full Name", scratch, &failed);
        phone = ReadFirstValue(dn, "Telephone Number", scratch, &failed);
        unit = ReadFirstValue(dn, "OU", scratch, &failed);
    }
    /* An attribute that could not be read is left out of this send only. */
    if (failed) key = nullptr;

    ComposedText objectName;
    int bounded = 0;
    ComposeObjectName(&objectName, shortName, shortLength, &bounded);
    EntryEncoder e;
    BeginEntry(c, &e, w, messageID, &objectName);
    e.bounded = bounded;
    ReleaseComposed(&objectName);

    if (privacy > 0) PutAttribute(&e, "cn", shortName, shortLength);
    PutAttribute(&e, "mail", mail, strlen(mail));

    if (privacy == 0) {
        /* Without a given name, the short name up to its "@" stands in;
         * without a full name, the cn is the given name and the surname. */
        const char *givenText = shortName;
        size_t givenLength = strcspn(shortName, "@");
        if (given >= 0) {
            givenText = scratch->values[given];
            givenLength = strlen(givenText);
        }
        const char *surnameText = surname >= 0 ? scratch->values[surname] : nullptr;
        PutAttribute(&e, "givenName", givenText, givenLength);
        if (surnameText) PutAttribute(&e, "sn", surnameText, strlen(surnameText));
        if (fullName >= 0) {
            PutAttribute(&e, "cn", scratch->values[fullName], strlen(scratch->values[fullName]));
        } else {
            ComposedText cn;
            ComposeText(&cn, "", givenText, givenLength, surnameText != nullptr, surnameText,
                        surnameText ? strlen(surnameText) : 0);
            e.cut |= cn.cut;
            PutAttribute(&e, "cn", cn.text, cn.length);
            ReleaseComposed(&cn);
        }
        if (phone >= 0)
            PutAttribute(&e, "telephoneNumber", scratch->values[phone],
                         strlen(scratch->values[phone]));
        if (unit >= 0) PutAttribute(&e, "o", scratch->values[unit], strlen(scratch->values[unit]));
    }

    /* The values are copied into the element: the structure can be emptied
     * before the write, which may end the thread. */
    DDBFreeValues(scratch);
    if (e.bounded) NoteCutValue(dn);
    return FinishEntry(&e, key, domain);
}

int BuildPersonalEntry(Connection *c, int messageID, const char *value, EntryWriter *w) {
    /* Fields are views into the stored value, which stays as it is: later
     * searches match their terms against it again.  A value with fewer than
     * eleven carriage returns has its missing fields empty; the text after a
     * last carriage return that has no successor still forms that field. */
    const char *field[PERSONAL_FIELD_COUNT];
    size_t fieldLength[PERSONAL_FIELD_COUNT];
    const char *p = value ? value : "";
    for (int k = 0; k < PERSONAL_FIELD_COUNT; k++) {
        const char *cr = strchr(p, '\r');
        field[k] = p;
        fieldLength[k] = cr ? (size_t)(cr - p) : strlen(p);
        p = cr ? cr + 1 : p + fieldLength[k];
    }

    const char *given = field[PERSONAL_FIELD_GIVEN];
    size_t givenLength = fieldLength[PERSONAL_FIELD_GIVEN];
    const char *surname = field[PERSONAL_FIELD_SURNAME];
    size_t surnameLength = fieldLength[PERSONAL_FIELD_SURNAME];

    /* The cn is the given name and the surname; the objectName is the cn,
     * escaped. */
    ComposedText name;
    ComposeText(&name, "", given, givenLength, 1, surname, surnameLength);
    ComposedText objectName;
    int bounded = 0;
    ComposeObjectName(&objectName, name.text, name.length, &bounded);
    EntryEncoder e;
    BeginEntry(c, &e, w, messageID, &objectName);
    e.bounded = bounded;
    ReleaseComposed(&objectName);
    PutAttribute(&e, "mail", field[PERSONAL_FIELD_MAIL], fieldLength[PERSONAL_FIELD_MAIL]);
    PutAttribute(&e, "givenName", given, givenLength);
    PutAttribute(&e, "sn", surname, surnameLength);
    PutAttribute(&e, "cn", name.text, name.length);
    ReleaseComposed(&name);
    if (fieldLength[PERSONAL_FIELD_PHONE] > 0)
        PutAttribute(&e, "telephoneNumber", field[PERSONAL_FIELD_PHONE],
                     fieldLength[PERSONAL_FIELD_PHONE]);
    PutAttribute(&e, "o", "Personal", 8);
    if (e.bounded) NoteCutValue(c->boundShortName[0] ? c->boundShortName : "personal address book");
    FinishEntry(&e);
    return 1;
}

int SendPersonalEntry(Connection *c, int messageID, const char *value) {
    EntryWriter w;
    BuildPersonalEntry(c, messageID, value, &w);
    QueueEntry(c, &w);
    return 1;
}
