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
#include "protocol/entries.h"

#include <stdlib.h>
#include <string.h>

#include "directory_cache.h"
#include "dn_escape.h"
#include "globals.h"
#include "protocol/entry_writer.h"
#include "protocol/ldap.h"
#include "protocol/paging.h"
#include "protocol/standard_search.h"
#include "store/mail_address.h"
#include "text.h"
#include "utf8.h"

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

namespace {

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

void ReleaseComposed(ComposedText *t);

/* Puts value into t as valid UTF-8 (utf8.h), for a value that is not.
 * Release it with ReleaseComposed.  Should the heap refuse a long one, the
 * value goes out empty rather than as bytes clients cannot read. */
void ComposeRepairedUTF8(ComposedText *t, const char *value, size_t length) {
    size_t total = RepairedUTF8Length(value, length);
    t->text = t->local;
    t->length = 0;
    t->cut = 0;
    if (total >= sizeof(t->local)) {
        char *heap = (char *)malloc(total + 1);
        if (!heap) {
            t->local[0] = 0;
            t->cut = 1;
            return;
        }
        t->text = heap;
    }
    t->length = RepairUTF8(t->text, value, length);
    t->text[t->length] = 0;
}

/* Builds the objectName "cn=" + value, the value made valid UTF-8 and
 * escaped as an RDN value must be (dn_escape.h).  Release it with
 * ReleaseComposed.  The plain names of nearly every entry need neither and
 * are composed as they stand. */
void ComposeObjectName(ComposedText *t, const char *value, size_t length) {
    if (!IsValidUTF8(value, length)) {
        ComposedText repaired;
        ComposeRepairedUTF8(&repaired, value, length);
        ComposeObjectName(t, repaired.text, repaired.length);
        t->cut |= repaired.cut;
        ReleaseComposed(&repaired);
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

void ReleaseComposed(ComposedText *t) {
    if (t->text != t->local) free(t->text);
    t->text = t->local;
    t->length = 0;
}

/* One SearchResultEntry under construction (entry_writer.h), with what
 * the standard search mode asked for. */
struct EntryEncoder {
    EntryWriter writer;
    /* What the standard search mode asked for (standard_search.h); every
     * attribute with its value otherwise. */
    unsigned attributes;
    int typesOnly;
    /* A text went out cut for want of memory: the entry is not kept. */
    int cut;
};

/* Starts the message: LDAPMessage, messageID, SearchResultEntry, objectName
 * and the attribute list.  A heap block a large entry needs is named by
 * c->pendingBlock while it lives.  Returns 1. */
int BeginEntry(Connection *c, EntryEncoder *e, int messageID, const char *objectName,
               size_t objectNameLength) {
    e->attributes = c->standard ? c->standard->attributes : ENTRY_ATTRIBUTES_ALL;
    e->typesOnly = c->standard ? c->standard->typesOnly : 0;
    e->cut = 0;
    EntryWriterBegin(&e->writer, &c->pendingBlock, messageID, objectName, objectNameLength);
    return 1;
}

/* Adds one attribute (bit says which, ENTRY_ATTRIBUTE_) with its single
 * value, sent as valid UTF-8; nothing when the attribute was not asked
 * for, and the type with an empty set of values for typesOnly. */
void PutAttribute(EntryEncoder *e, unsigned bit, const char *type, const char *value,
                  size_t valueLength) {
    if (e->writer.failed || !(e->attributes & bit)) return;
    if (e->typesOnly) {
        EntryWriterPut(&e->writer, type, strlen(type), nullptr, 0);
        return;
    }
    if (!IsValidUTF8(value, valueLength)) {
        /* The writer copies the value: the repaired text lives for this put. */
        ComposedText repaired;
        ComposeRepairedUTF8(&repaired, value, valueLength);
        e->cut |= repaired.cut;
        PutAttribute(e, bit, type, repaired.text, repaired.length);
        ReleaseComposed(&repaired);
        return;
    }
    EntryWriterPut(&e->writer, type, strlen(type), value, valueLength);
}

/* Keeps image for key when the directory snapshot is still the one the
 * entry was read in (a snapshot renewed part-way through the reads may
 * not be).  Nothing for a null key. */
void KeepEntry(const EntryCacheKey *key, const EntryImage *image) {
    if (key && key->generation != 0 && DDBReadScopeGeneration() == key->generation)
        EntryCacheStore(key, image);
}

/* Closes the attribute list, the SearchResultEntry and the LDAPMessage,
 * keeps the entry for key (with the mail domain domain, null for none)
 * when there is one, queues the whole message and releases the writer.
 * 1 when the message was queued; a message an allocation failure left
 * incomplete is not. */
int FinishEntry(Connection *c, EntryEncoder *e, const EntryCacheKey *key = nullptr,
                const char *domain = nullptr) {
    int queued = 0;
    size_t length = 0;
    const unsigned char *bytes = EntryWriterFinish(&e->writer, &length);
    if (bytes && key && !e->cut) {
        /* Kept before it is queued: the write may end the thread, and may
         * let go of the snapshot the entry was read in. */
        EntryImage image = {ENTRY_IMAGE_SHOWN, domain != nullptr, domain, nullptr, 0};
        image.body = EntryWriterBody(&e->writer, &image.bodyLength);
        KeepEntry(key, &image);
    }
    /* A paged search sends only the entries of its page. */
    if (!EntryOnPage(c)) {
        EntryWriterRelease(&e->writer);
        return 0;
    }
    if (bytes) {
        /* When this message fills the output buffer, queueing it writes to
         * the client; a write that has to wait for the client lets go of
         * the search's directory snapshot first (connection.cpp), so that a
         * slow client never holds a pooled directory connection.  A failed
         * write ends the thread here; CloseConnection then frees a heap
         * block through pendingBlock. */
        queued = QueueOutput(c, bytes, (int)length);
    }
    EntryWriterRelease(&e->writer);
    return queued;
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

int SendUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                  DDBValueStruct *scratch) {
    return SendUserEntryKeeping(c, messageID, dn, baseDN, scratch, nullptr);
}

int SendKeptUserEntry(Connection *c, int messageID, unsigned char *body, size_t bodyLength) {
    /* A paged search sends only the entries of its page. */
    if (!EntryOnPage(c)) return 0;
    size_t length = 0;
    unsigned char *message = EntryWriterFrame(body, bodyLength, messageID, &length);
    return QueueOutput(c, message, (int)length);
}

int SendUserEntryKeeping(Connection *c, int messageID, char *dn, const char *baseDN,
                         DDBValueStruct *scratch, const EntryCacheKey *key) {
    /* What the standard search mode sends depends on its request. */
    if (c->standard) key = nullptr;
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

    /* The reads that decide whether and how the user is shown fail closed:
     * a storage failure declines the entry (and says so to the caller),
     * where an absent value would have shown it. */
    int privacy = 0;
    if (!ReadPrivacyLevel(dn, scratch, &privacy)) return USER_ENTRY_UNREADABLE;
    if (privacy == PRIVACY_HIDDEN) {
        KeepEntry(key, &declined);
        return 0;
    }

    char mail[MAIL_ADDRESS_SIZE];
    if (!BuildMailAddress(dn, OfficialName, mail, scratch)) {
        DDBFreeValues(scratch);
        return USER_ENTRY_UNREADABLE;
    }
    mail[MAIL_ADDRESS_SIZE - 1] = 0;
    /* An address without "@" has no domain and cannot match a base. */
    const char *at = strchr(mail, '@');
    const char *domain = at ? at + 1 : nullptr;
    if (haveBase && (!domain || !EqualsIgnoreCase(baseDN, domain))) {
        /* Kept without the entry itself: other searches with this base
         * are declined without a read. */
        EntryImage other = {ENTRY_IMAGE_SHOWN, domain != nullptr, domain, nullptr, 0};
        KeepEntry(key, &other);
        return 0;
    }

    /* BuildMailAddress has put the DN back together; the short name is the
     * text after the last backslash. */
    const char *shortName = slash + 1;
    size_t shortLength = strlen(shortName);

    /* The standard search mode checks the equality filters that found
     * the entry against the user's own names, whatever its privacy level
     * shows of them. */
    StandardSearch *standard = c->standard;
    int check = standard && !(standard->currentChecks & CANDIDATE_CHECK_NONE);

    int given = -1, surname = -1, fullName = -1, phone = -1, unit = -1;
    int failed = 0;
    if (privacy == 0 || check) {
        DDBFreeValues(scratch);
        given = ReadFirstValue(dn, "Given Name", scratch, &failed);
        surname = ReadFirstValue(dn, "Surname", scratch, &failed);
        fullName = ReadFirstValue(dn, "Full Name", scratch, &failed);
        if (privacy == 0) {
            phone = ReadFirstValue(dn, "Telephone Number", scratch, &failed);
            unit = ReadFirstValue(dn, "OU", scratch, &failed);
        }
    }
    /* An attribute that could not be read is left out of this send only. */
    if (failed) key = nullptr;

    /* Without a given name, the short name up to its "@" stands in; without
     * a full name, the cn is the given name and the surname. */
    const char *givenText = shortName;
    size_t givenLength = strcspn(shortName, "@");
    if (given >= 0) {
        givenText = scratch->values[given];
        givenLength = strlen(givenText);
    }
    const char *surnameText = surname >= 0 ? scratch->values[surname] : nullptr;
    ComposedText cn;
    cn.text = cn.local;
    cn.local[0] = 0;
    cn.length = 0;
    cn.cut = 0;
    if (fullName < 0 && (privacy == 0 || check)) {
        ComposeText(&cn, "", givenText, givenLength, surnameText != nullptr, surnameText,
                    surnameText ? strlen(surnameText) : 0);
    }
    const char *cnText = fullName >= 0 ? scratch->values[fullName] : cn.text;
    size_t cnLength = fullName >= 0 ? strlen(cnText) : cn.length;

    if (standard) {
        if ((check && !StandardEntryMatches(standard, shortName, mail, givenText, givenLength,
                                            surnameText, cnText, cnLength)) ||
            !StandardRoomForEntry(standard)) {
            ReleaseComposed(&cn);
            DDBFreeValues(scratch);
            return 0;
        }
    }

    ComposedText objectName;
    ComposeObjectName(&objectName, shortName, shortLength);
    EntryEncoder e;
    if (!BeginEntry(c, &e, messageID, objectName.text, objectName.length)) {
        ReleaseComposed(&objectName);
        ReleaseComposed(&cn);
        DDBFreeValues(scratch);
        return 0;
    }
    e.cut = objectName.cut | cn.cut;
    ReleaseComposed(&objectName);

    if (privacy > 0) PutAttribute(&e, ENTRY_ATTRIBUTE_CN, "cn", shortName, shortLength);
    PutAttribute(&e, ENTRY_ATTRIBUTE_MAIL, "mail", mail, strlen(mail));

    if (privacy == 0) {
        PutAttribute(&e, ENTRY_ATTRIBUTE_GIVEN_NAME, "givenName", givenText, givenLength);
        if (surnameText)
            PutAttribute(&e, ENTRY_ATTRIBUTE_SN, "sn", surnameText, strlen(surnameText));
        PutAttribute(&e, ENTRY_ATTRIBUTE_CN, "cn", cnText, cnLength);
        if (phone >= 0)
            PutAttribute(&e, ENTRY_ATTRIBUTE_TELEPHONE, "telephoneNumber", scratch->values[phone],
                         strlen(scratch->values[phone]));
        if (unit >= 0)
            PutAttribute(&e, ENTRY_ATTRIBUTE_O, "o", scratch->values[unit],
                         strlen(scratch->values[unit]));
    }
    ReleaseComposed(&cn);

    /* The values are copied into the element: the structure can be emptied
     * before the write, which may end the thread. */
    DDBFreeValues(scratch);
    int queued = FinishEntry(c, &e, key, domain);
    if (queued && standard) standard->sent++;
    return queued;
}

int SendPersonalEntry(Connection *c, int messageID, const char *value) {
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
    StandardSearch *standard = c->standard;
    if (standard && !StandardRoomForEntry(standard)) return 1;
    ComposedText name;
    ComposeText(&name, "", given, givenLength, 1, surname, surnameLength);
    ComposedText objectName;
    ComposeObjectName(&objectName, name.text, name.length);
    EntryEncoder e;
    int begun = BeginEntry(c, &e, messageID, objectName.text, objectName.length);
    ReleaseComposed(&objectName);
    if (!begun) {
        ReleaseComposed(&name);
        return 1;
    }
    PutAttribute(&e, ENTRY_ATTRIBUTE_MAIL, "mail", field[PERSONAL_FIELD_MAIL],
                 fieldLength[PERSONAL_FIELD_MAIL]);
    PutAttribute(&e, ENTRY_ATTRIBUTE_GIVEN_NAME, "givenName", given, givenLength);
    PutAttribute(&e, ENTRY_ATTRIBUTE_SN, "sn", surname, surnameLength);
    PutAttribute(&e, ENTRY_ATTRIBUTE_CN, "cn", name.text, name.length);
    ReleaseComposed(&name);
    if (fieldLength[PERSONAL_FIELD_PHONE] > 0)
        PutAttribute(&e, ENTRY_ATTRIBUTE_TELEPHONE, "telephoneNumber", field[PERSONAL_FIELD_PHONE],
                     fieldLength[PERSONAL_FIELD_PHONE]);
    PutAttribute(&e, ENTRY_ATTRIBUTE_O, "o", "Personal", 8);
    if (FinishEntry(c, &e) && standard) standard->sent++;
    return 1;
}
