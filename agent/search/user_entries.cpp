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

int ValueLimit(void);

/* Says once per object that a value of it was cut to the bound: a value
 * of megabytes is a fault of the directory an administrator should see,
 * and one line per search would flood the log. */
void NoteCutValue(const char *object) {
    uint64_t h = FoldedNameHash(object);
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

/* Composed texts (objectName, a cn made of given name and surname) are
 * built in the record's local room when they fit; longer ones, which need
 * uncommonly long directory values, go to the heap for the span of one
 * put.
 *
 * Builds prefix + first, then " " + second when withSecond is set.  The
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

/* The same for a text the user may not have (none: no attribute). */
void PutAttribute(EntryEncoder *e, const char *type, ServedText value) {
    if (value.text) PutAttribute(e, type, value.text, value.length);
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
        KeepUserImage(key, ENTRY_FORM_LDAP, &image);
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

ServedText Served(const char *text) { return ServedText{text, strlen(text)}; }

}  // namespace

void KeepUserImage(const EntryCacheKey *key, int form, const EntryImage *image) {
    if (key && key->generation != 0 && DDBReadScopeGeneration() == key->generation)
        EntryCacheStoreForm(key, form, image);
}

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

int ReadServedUser(char *dn, const char *baseDN, DDBValueStruct *scratch, unsigned char *stamp,
                   char *target, ServedUser *u) {
    u->privacy = 0;
    u->mail[0] = 0;
    u->domain = nullptr;
    ServedText none = {nullptr, 0};
    u->shortName = u->commonName = u->given = u->surname = u->telephone = u->unit = none;
    u->failed = 0;
    u->composed.text = u->composed.local;
    u->composed.local[0] = 0;
    u->composed.length = 0;
    u->composed.cut = 0;

    /* The cheap declines come before any directory read; the order of the
     * tests does not change which users are shown. */
    char *slash = strrchr(dn, '\\');
    if (!slash || !slash[1]) return SERVED_USER_HIDDEN;
    int haveBase = baseDN && baseDN[0];
    if (!haveBase && LDAPRequireBaseDN) return SERVED_USER_ABSENT;

    /* A user deleted since the index was built is gone, not an entry made
     * up of its index name: every read below would find nothing and fall
     * back to names derived from the short name.  A lookup that fails
     * keeps nothing, since the next request may find the object. */
    if (stamp) {
        int stamped = DDBGetObjectStamp(dn, stamp, nullptr);
        if (stamped < 0) return SERVED_USER_UNREADABLE;
        if (stamped == 0) return SERVED_USER_ABSENT;
    } else {
        char shown[DDB_MAX_NAME];
        if (!DDBGetObjectDetails(dn, 0, 0, shown, nullptr)) return SERVED_USER_ABSENT;
        shown[DDB_MAX_NAME - 1] = 0;
        if (target) CopyText(target, DDB_MAX_NAME, shown);
    }

    /* The reads that decide whether and how the user is shown fail closed:
     * a storage failure declines the user (and says so to the caller),
     * where an absent value would have shown it. */
    if (!ReadPrivacyLevel(dn, scratch, &u->privacy)) return SERVED_USER_UNREADABLE;
    if (u->privacy == PRIVACY_HIDDEN) return SERVED_USER_HIDDEN;

    if (!BuildMailAddress(dn, OfficialName, u->mail, scratch)) {
        DDBFreeValues(scratch);
        u->mail[0] = 0;
        return SERVED_USER_UNREADABLE;
    }
    u->mail[MAIL_ADDRESS_SIZE - 1] = 0;
    const char *at = strchr(u->mail, '@');
    u->domain = at ? at + 1 : nullptr;
    if (haveBase && (!u->domain || !EqualsIgnoreCase(baseDN, u->domain)))
        return SERVED_USER_OTHER_BASE;

    /* BuildMailAddress has put the DN back together; the short name is the
     * text after the last backslash. */
    u->shortName = Served(slash + 1);
    if (u->privacy > 0) u->commonName = u->shortName;
    if (u->privacy != 0) return SERVED_USER_SHOWN;

    DDBFreeValues(scratch);
    int given = ReadFirstValue(dn, "Given Name", scratch, &u->failed);
    int surname = ReadFirstValue(dn, "Surname", scratch, &u->failed);
    int fullName = ReadFirstValue(dn, "Full Name", scratch, &u->failed);
    int phone = ReadFirstValue(dn, "Telephone Number", scratch, &u->failed);
    int unit = ReadFirstValue(dn, "OU", scratch, &u->failed);
    /* Without a given name, the short name up to its "@" stands in;
     * without a full name, the common name is the given name and the
     * surname. */
    u->given = given >= 0 ? Served(scratch->values[given])
                          : ServedText{u->shortName.text, strcspn(u->shortName.text, "@")};
    if (surname >= 0) u->surname = Served(scratch->values[surname]);
    if (fullName >= 0) {
        u->commonName = Served(scratch->values[fullName]);
    } else {
        ComposeText(&u->composed, "", u->given.text, u->given.length, u->surname.text != nullptr,
                    u->surname.text, u->surname.length);
        u->commonName = ServedText{u->composed.text, u->composed.length};
    }
    if (phone >= 0) u->telephone = Served(scratch->values[phone]);
    if (unit >= 0) u->unit = Served(scratch->values[unit]);
    return SERVED_USER_SHOWN;
}

void ReleaseServedUser(ServedUser *u) { ReleaseComposed(&u->composed); }

/* Keeps a user not shown for key: a hidden one as declined, one of another
 * domain without its entry (other searches with this base are then
 * declined without a read).  Then lets go of u. */
static void KeepNotShown(const EntryCacheKey *key, int read, ServedUser *u) {
    if (read == SERVED_USER_HIDDEN) {
        EntryImage declined = {ENTRY_IMAGE_DECLINED, 0, nullptr, nullptr, 0};
        KeepUserImage(key, ENTRY_FORM_LDAP, &declined);
    } else if (read == SERVED_USER_OTHER_BASE) {
        EntryImage other = {ENTRY_IMAGE_SHOWN, u->domain != nullptr, u->domain, nullptr, 0};
        KeepUserImage(key, ENTRY_FORM_LDAP, &other);
    }
    ReleaseServedUser(u);
}

int UserEntryShown(char *dn, const char *baseDN, DDBValueStruct *scratch,
                   const EntryCacheKey *key) {
    ServedUser u;
    int read = ReadServedUser(dn, baseDN, scratch, nullptr, nullptr, &u);
    if (read != SERVED_USER_SHOWN) {
        KeepNotShown(key, read, &u);
    } else {
        ReleaseServedUser(&u);
    }
    DDBFreeValues(scratch);
    return read == SERVED_USER_SHOWN;
}

int BuildUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                   DDBValueStruct *scratch, const EntryCacheKey *key, EntryWriter *w,
                   char *target) {
    ServedUser u;
    int read = ReadServedUser(dn, baseDN, scratch, nullptr, target, &u);
    if (read != SERVED_USER_SHOWN) {
        KeepNotShown(key, read, &u);
        return read == SERVED_USER_UNREADABLE ? USER_ENTRY_UNREADABLE : 0;
    }
    /* An attribute that could not be read is left out of this send only. */
    if (u.failed) key = nullptr;

    ComposedText objectName;
    int bounded = 0;
    ComposeObjectName(&objectName, u.shortName.text, u.shortName.length, &bounded);
    EntryEncoder e;
    BeginEntry(c, &e, w, messageID, &objectName);
    e.bounded = bounded;
    e.cut |= u.composed.cut;
    ReleaseComposed(&objectName);

    if (u.privacy > 0) PutAttribute(&e, "cn", u.commonName);
    PutAttribute(&e, "mail", Served(u.mail));
    if (u.privacy == 0) {
        PutAttribute(&e, "givenName", u.given);
        PutAttribute(&e, "sn", u.surname);
        PutAttribute(&e, "cn", u.commonName);
        PutAttribute(&e, "telephoneNumber", u.telephone);
        PutAttribute(&e, "o", u.unit);
    }

    /* The values are copied into the element: the structure can be emptied
     * before the write, which may end the thread. */
    DDBFreeValues(scratch);
    ReleaseServedUser(&u);
    if (e.bounded) NoteCutValue(dn);
    return FinishEntry(&e, key, u.domain);
}

void SplitPersonalValue(const char *value, ServedText field[PERSONAL_FIELD_COUNT]) {
    const char *p = value ? value : "";
    for (int k = 0; k < PERSONAL_FIELD_COUNT; k++) {
        const char *cr = strchr(p, '\r');
        field[k].text = p;
        field[k].length = cr ? (size_t)(cr - p) : strlen(p);
        p = cr ? cr + 1 : p + field[k].length;
    }
}

int BuildPersonalEntry(Connection *c, int messageID, const char *value, EntryWriter *w) {
    /* Fields are views into the stored value, which stays as it is: later
     * searches match their terms against it again. */
    ServedText field[PERSONAL_FIELD_COUNT];
    SplitPersonalValue(value, field);
    const char *given = field[PERSONAL_FIELD_GIVEN].text;
    size_t givenLength = field[PERSONAL_FIELD_GIVEN].length;
    const char *surname = field[PERSONAL_FIELD_SURNAME].text;
    size_t surnameLength = field[PERSONAL_FIELD_SURNAME].length;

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
    PutAttribute(&e, "mail", field[PERSONAL_FIELD_MAIL].text, field[PERSONAL_FIELD_MAIL].length);
    PutAttribute(&e, "givenName", given, givenLength);
    PutAttribute(&e, "sn", surname, surnameLength);
    PutAttribute(&e, "cn", name.text, name.length);
    ReleaseComposed(&name);
    if (field[PERSONAL_FIELD_PHONE].length > 0)
        PutAttribute(&e, "telephoneNumber", field[PERSONAL_FIELD_PHONE]);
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
