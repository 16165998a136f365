// The cards of the directory book and of the personal book.
#include "carddav/cards.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xxhash.h>

#include "bind/credentials.h"
#include "search/user_entries.h"
#include "store/little_endian.h"
#include "text.h"

#define DIGEST_SIZE 32
#define DIRECTORY_NAME_DIGEST_BYTES 4
#define PERSONAL_NAME_DIGEST_BYTES 8
#define UID_TEXT_SIZE 48
/* The part of the object's stamp a record keeps for the ETag. */
#define RECORD_STAMP_BYTES 16
/* A record: the stamp, then RECORD_TEXTS texts, each a 4-byte length
 * (RECORD_ABSENT: not on the card) and its bytes. */
#define RECORD_TEXTS 9
#define RECORD_ABSENT 0xffffffffu

namespace {

const char HexDigits[] = "0123456789abcdef";

void Hex(const unsigned char *bytes, size_t count, char *out) {
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = HexDigits[bytes[i] >> 4];
        out[2 * i + 1] = HexDigits[bytes[i] & 15];
    }
    out[2 * count] = 0;
}

/* SHA-256 of the pieces, one after the other: the names and UIDs of the
 * cards, which clients keep, come from it and must not change. */
void Digest(const void *a, size_t aLength, const void *b, size_t bLength,
            unsigned char out[DIGEST_SIZE]) {
    unsigned int n = 0;
    memset(out, 0, DIGEST_SIZE);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, a, aLength) == 1 &&
        (bLength == 0 || EVP_DigestUpdate(ctx, b, bLength) == 1))
        EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
}

/* The digest of a full name as the directory compares names: ASCII letter
 * case folded. */
void NameDigest(const char *dn, unsigned char out[DIGEST_SIZE]) {
    char folded[DDB_MAX_NAME];
    size_t i = 0;
    for (; dn[i] && i < sizeof folded - 1; i++) folded[i] = (char)FoldLower((unsigned char)dn[i]);
    folded[i] = 0;
    Digest("dn:", 3, folded, i, out);
}

/* "urn:uuid:" and a name-based UUID (version 5 layout) from a digest. */
void FormatUID(const unsigned char digest[DIGEST_SIZE], char *out) {
    unsigned char u[16];
    memcpy(u, digest, sizeof u);
    u[6] = (unsigned char)((u[6] & 0x0f) | 0x50);
    u[8] = (unsigned char)((u[8] & 0x3f) | 0x80);
    char hex[33];
    Hex(u, sizeof u, hex);
    snprintf(out, UID_TEXT_SIZE, "urn:uuid:%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12,
             hex + 16, hex + 20);
}

void SetText(CardText *t, const char *text, size_t length) {
    t->text = text;
    t->length = length;
}

void SetString(CardText *t, const char *text) {
    t->text = text;
    t->length = text ? strlen(text) : 0;
}

void SetServed(CardText *t, ServedText text) { SetText(t, text.text, text.length); }

void ClearCard(BuiltCard *card) {
    memset(&card->view, 0, sizeof card->view);
    card->name[0] = card->etag[0] = 0;
    TextInitWith(&card->vcard, card->vcardRoom, sizeof card->vcardRoom);
    card->record = card->local;
    card->recordLength = 0;
}

/* The texts of a record after the card's name (texts[0]), in its order:
 * those of the view. */
void RecordTexts(CardView *view, CardText *texts[RECORD_TEXTS]) {
    static_assert(RECORD_TEXTS == 9, "a record holds the name and eight texts of the view");
    CardText **t = texts + 1;
    *t++ = &view->uid;
    *t++ = &view->fn;
    *t++ = &view->surname;
    *t++ = &view->given;
    *t++ = &view->nickname;
    *t++ = &view->email;
    *t++ = &view->telephone;
    *t++ = &view->organisation;
}

/* Writes the record of name, view and stamp (RECORD_STAMP_BYTES, null for
 * none) into card->record: the local room when it fits, else the heap.
 * 1, or 0 when out of memory. */
int PackRecord(BuiltCard *card, const char *name, CardView *view, const unsigned char *stamp) {
    CardText nameText = {name, strlen(name)};
    CardText *texts[RECORD_TEXTS];
    texts[0] = &nameText;
    RecordTexts(view, texts);
    size_t total = RECORD_STAMP_BYTES;
    for (CardText *t : texts) total += 4 + (t->text ? t->length : 0);
    unsigned char *out = card->local;
    if (total > sizeof card->local) {
        out = (unsigned char *)malloc(total);
        if (!out) return 0;
    }
    if (stamp)
        memcpy(out, stamp, RECORD_STAMP_BYTES);
    else
        memset(out, 0, RECORD_STAMP_BYTES);
    size_t at = RECORD_STAMP_BYTES;
    for (CardText *t : texts) {
        WriteLittleEndian32(out + at, t->text ? (uint32_t)t->length : RECORD_ABSENT);
        at += 4;
        if (t->text && t->length) memcpy(out + at, t->text, t->length);
        if (t->text) at += t->length;
    }
    card->record = out;
    card->recordLength = total;
    return 1;
}

/* Points the card's name and view into its record.  1, or 0 for a record
 * that is not one PackRecord wrote. */
int UnpackRecord(BuiltCard *card) {
    const unsigned char *in = card->record;
    size_t length = card->recordLength;
    if (length < RECORD_STAMP_BYTES) return 0;
    CardText nameText = {nullptr, 0};
    CardText *texts[RECORD_TEXTS];
    texts[0] = &nameText;
    RecordTexts(&card->view, texts);
    size_t at = RECORD_STAMP_BYTES;
    for (CardText *t : texts) {
        if (length - at < 4) return 0;
        uint32_t n = ReadLittleEndian32(in + at);
        at += 4;
        t->text = nullptr;
        t->length = 0;
        if (n == RECORD_ABSENT) continue;
        if (n > length - at) return 0;
        SetText(t, (const char *)in + at, n);
        at += n;
    }
    if (!nameText.text || nameText.length >= sizeof card->name) return 0;
    memcpy(card->name, nameText.text, nameText.length);
    card->name[nameText.length] = 0;
    return 1;
}

}  // namespace

/* The ETag is a digest of the stamp kept in the record and of the vCard
 * itself, so that it changes with the object, with what the settings
 * derive from it (its mail domain) and with the version. */
int WriteCard(BuiltCard *card, int version) {
    TextCut(&card->vcard, 0);
    WriteVCard(&card->vcard, &card->view, version);
    if (card->vcard.failed) return CARD_UNREADABLE;
    XXH64_hash_t seed = XXH3_64bits(card->record, RECORD_STAMP_BYTES);
    XXH128_hash_t h = XXH3_128bits_withSeed(card->vcard.data, card->vcard.length, seed);
    snprintf(card->etag, sizeof card->etag, "\"%016llx%016llx\"", (unsigned long long)h.high64,
             (unsigned long long)h.low64);
    return CARD_SHOWN;
}

namespace {

void PersonalName(const char *value, char *out) {
    unsigned char digest[DIGEST_SIZE];
    Digest("personal:", 9, value, strlen(value), digest);
    char hex[2 * PERSONAL_NAME_DIGEST_BYTES + 1];
    Hex(digest, PERSONAL_NAME_DIGEST_BYTES, hex);
    snprintf(out, CARD_NAME_SIZE, "p~%s.vcf", hex);
}

/* The resource name of the directory card of dn, whose short name is
 * shortName, into name (CARD_NAME_SIZE bytes): 1, or 0 when it would not
 * fit (no name a client could ask for again). */
int DirectoryCardName(const unsigned char digest[DIGEST_SIZE], const char *shortName, char *name) {
    TextBuffer text;
    TextInit(&text);
    AppendPathSegment(&text, shortName, strlen(shortName));
    char hex[2 * DIRECTORY_NAME_DIGEST_BYTES + 1];
    Hex(digest, DIRECTORY_NAME_DIGEST_BYTES, hex);
    TextPrintf(&text, "~%s.vcf", hex);
    int fits = !text.failed && text.length < CARD_NAME_SIZE;
    if (fits) memcpy(name, text.data, text.length + 1);
    TextRelease(&text);
    return fits;
}

/* Keeps the outcome of a directory card for key: the record when shown
 * (kind ENTRY_IMAGE_SHOWN with a body), the domain alone when the base
 * declined it, nothing but the kind when it is never shown. */
void KeepCard(const EntryCacheKey *key, int kind, const char *domain, const BuiltCard *card) {
    EntryImage image = {kind, domain != nullptr, domain, nullptr, 0};
    if (card && card->record == card->local) {
        image.body = card->record;
        image.bodyLength = card->recordLength;
    } else if (card) {
        return;  // too large to keep: built every time
    }
    KeepUserImage(key, ENTRY_FORM_CARD, &image);
}

}  // namespace

void AppendPathSegment(TextBuffer *out, const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char ch = (unsigned char)text[i];
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            ch == '-' || ch == '_') {
            TextAppend(out, (const char *)&ch, 1);
        } else {
            char escaped[3] = {'%', HexDigits[ch >> 4], HexDigits[ch & 15]};
            // Upper-case hex, as RFC 3986 recommends.
            if (escaped[1] >= 'a') escaped[1] = (char)(escaped[1] - 'a' + 'A');
            if (escaped[2] >= 'a') escaped[2] = (char)(escaped[2] - 'a' + 'A');
            TextAppend(out, escaped, 3);
        }
    }
}

void ReleaseCard(BuiltCard *card) {
    TextRelease(&card->vcard);
    if (card->record && card->record != card->local) free(card->record);
    card->record = card->local;
    card->recordLength = 0;
}

int BuildDirectoryCard(CardReader *reader, char *dn, const EntryCacheKey *key, BuiltCard *card) {
    ClearCard(card);
    DDBValueStruct *scratch = reader->scratch;
    // A user disabled since the rebuild is out of the book at once; the
    // flag is no value the card shows, so nothing is kept for it.
    if (UserIsDisabled(dn, scratch)) return CARD_DECLINED;

    ServedUser u;
    unsigned char stamp[DDB_STAMP_SIZE];
    int read = ReadServedUser(dn, reader->baseDN, scratch, stamp, nullptr, &u);
    if (read != SERVED_USER_SHOWN) {
        if (read == SERVED_USER_HIDDEN) KeepCard(key, ENTRY_IMAGE_DECLINED, nullptr, nullptr);
        if (read == SERVED_USER_OTHER_BASE) KeepCard(key, ENTRY_IMAGE_SHOWN, u.domain, nullptr);
        ReleaseServedUser(&u);
        DDBFreeValues(scratch);
        return read == SERVED_USER_UNREADABLE ? CARD_UNREADABLE : CARD_DECLINED;
    }

    unsigned char digest[DIGEST_SIZE];
    NameDigest(dn, digest);
    char uid[UID_TEXT_SIZE];
    FormatUID(digest, uid);
    int result = CARD_UNREADABLE;
    if (!DirectoryCardName(digest, u.shortName.text, card->name)) {
        result = CARD_DECLINED;
    } else {
        CardView view;
        memset(&view, 0, sizeof view);
        SetString(&view.uid, uid);
        SetString(&view.email, u.mail);
        // A card must have an FN: without a common name, the address.
        if (u.privacy < 0)
            SetString(&view.fn, u.mail);
        else
            SetServed(&view.fn, u.commonName);
        if (u.privacy == 0) {
            SetServed(&view.given, u.given);
            SetServed(&view.surname, u.surname);
            SetServed(&view.nickname, u.shortName);
            SetServed(&view.telephone, u.telephone);
            SetServed(&view.organisation, u.unit);
        }
        if (PackRecord(card, card->name, &view, stamp)) {
            if (!u.failed && !u.composed.cut) KeepCard(key, ENTRY_IMAGE_SHOWN, u.domain, card);
            result = UnpackRecord(card) ? CARD_SHOWN : CARD_UNREADABLE;
        }
    }
    ReleaseServedUser(&u);
    DDBFreeValues(scratch);
    return result;
}

int FetchDirectoryCard(const EntryCacheKey *key, const char *baseDN, BuiltCard *card) {
    ClearCard(card);
    size_t length = 0;
    int known =
        EntryCacheFetchForm(key, ENTRY_FORM_CARD, baseDN, card->local, sizeof card->local, &length);
    if (known == ENTRY_CACHE_DECLINED) return CARD_DECLINED;
    if (known != ENTRY_CACHE_FOUND) return CARD_NOT_KEPT;
    card->recordLength = length;
    return UnpackRecord(card) ? CARD_SHOWN : CARD_NOT_KEPT;
}

int BuildPersonalCard(const char *value, BuiltCard *card) {
    ClearCard(card);
    ServedText field[PERSONAL_FIELD_COUNT];
    SplitPersonalValue(value, field);
    char name[CARD_NAME_SIZE];
    PersonalName(value ? value : "", name);
    unsigned char digest[DIGEST_SIZE];
    Digest("personal:", 9, value ? value : "", value ? strlen(value) : 0, digest);
    char uid[UID_TEXT_SIZE];
    FormatUID(digest, uid);
    CardView view;
    memset(&view, 0, sizeof view);
    SetString(&view.uid, uid);
    // The FN is the LDAP entry's cn: the given name and the surname.
    const ServedText &given = field[PERSONAL_FIELD_GIVEN];
    const ServedText &surname = field[PERSONAL_FIELD_SURNAME];
    TextBuffer fn;
    TextInit(&fn);
    TextAppend(&fn, given.text, given.length);
    TextAppend(&fn, " ", 1);
    TextAppend(&fn, surname.text, surname.length);
    SetText(&view.fn, fn.data ? fn.data : "", fn.failed ? 0 : fn.length);
    SetServed(&view.given, given);
    SetServed(&view.surname, surname);
    if (field[PERSONAL_FIELD_MAIL].length > 0) SetServed(&view.email, field[PERSONAL_FIELD_MAIL]);
    if (field[PERSONAL_FIELD_PHONE].length > 0)
        SetServed(&view.telephone, field[PERSONAL_FIELD_PHONE]);
    int result = !fn.failed && PackRecord(card, name, &view, nullptr) && UnpackRecord(card)
                     ? CARD_SHOWN
                     : CARD_UNREADABLE;
    TextRelease(&fn);
    return result;
}

int ParseDirectoryCardName(const char *name, char *shortName, size_t size, char *digest) {
    size_t length = strlen(name);
    const size_t tail = 1 + 2 * DIRECTORY_NAME_DIGEST_BYTES + 4;  // "~" hex ".vcf"
    if (length <= tail || strcmp(name + length - 4, ".vcf") != 0) return 0;
    const char *tilde = name + length - tail;
    if (*tilde != '~') return 0;
    for (size_t i = 0; i < 2 * DIRECTORY_NAME_DIGEST_BYTES; i++) {
        char ch = tilde[1 + i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return 0;
    }
    size_t shortLength = (size_t)(tilde - name);
    if (shortLength == 0 || shortLength >= size) return 0;
    memcpy(shortName, name, shortLength);
    shortName[shortLength] = 0;
    memcpy(digest, tilde + 1, 2 * DIRECTORY_NAME_DIGEST_BYTES);
    digest[2 * DIRECTORY_NAME_DIGEST_BYTES] = 0;
    return 1;
}

int DirectoryCardNameIs(const char *name, const char *dn) {
    char shortName[CARD_NAME_SIZE];
    char digest[2 * DIRECTORY_NAME_DIGEST_BYTES + 1];
    if (!ParseDirectoryCardName(name, shortName, sizeof shortName, digest)) return 0;
    const char *slash = strrchr(dn, '\\');
    if (!slash || strcmp(slash + 1, shortName) != 0) return 0;
    unsigned char d[DIGEST_SIZE];
    NameDigest(dn, d);
    char hex[2 * DIRECTORY_NAME_DIGEST_BYTES + 1];
    Hex(d, DIRECTORY_NAME_DIGEST_BYTES, hex);
    return strcmp(hex, digest) == 0;
}

int PersonalCardNameIs(const char *name, const char *value) {
    char own[CARD_NAME_SIZE];
    PersonalName(value ? value : "", own);
    return strcmp(own, name) == 0;
}
