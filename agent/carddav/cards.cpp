// The cards of the directory book and of the personal book.
#include "carddav/cards.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "globals.h"
#include "text.h"

#define PRIVACY_ATTRIBUTE "Velmora:Privacy"
#define DISABLED_ATTRIBUTE "Velmora:Messaging Disabled"
/* The privacy level at which a user is never shown. */
#define PRIVACY_HIDDEN 2
/* Fields of a personal address-book value, each ended by a carriage return. */
#define PERSONAL_FIELD_COUNT 11
#define PERSONAL_FIELD_MAIL 1
#define PERSONAL_FIELD_GIVEN 2
#define PERSONAL_FIELD_SURNAME 3
#define PERSONAL_FIELD_PHONE 4
#define DIGEST_SIZE 32
#define DIRECTORY_NAME_DIGEST_BYTES 4
#define PERSONAL_NAME_DIGEST_BYTES 8
#define ETAG_DIGEST_BYTES 12

namespace {

const char HexDigits[] = "0123456789abcdef";

void Hex(const unsigned char *bytes, size_t count, char *out) {
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = HexDigits[bytes[i] >> 4];
        out[2 * i + 1] = HexDigits[bytes[i] & 15];
    }
    out[2 * count] = 0;
}

/* SHA-256 of the pieces, one after the other. */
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
    snprintf(out, CARD_UID_SIZE, "urn:uuid:%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12,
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

/* first, then " " and second when there is one, into card->composed. */
void Compose(BuiltCard *card, const char *first, size_t firstLength, const char *second,
             size_t secondLength) {
    size_t room = sizeof card->composed - 1;
    size_t n = firstLength < room ? firstLength : room;
    memcpy(card->composed, first, n);
    size_t used = n;
    if (second && used < room) {
        card->composed[used++] = ' ';
        size_t m = secondLength < room - used ? secondLength : room - used;
        memcpy(card->composed + used, second, m);
        used += m;
    }
    card->composed[used] = 0;
    SetText(&card->view.fn, card->composed, used);
}

/* Writes the vCard and the ETag from it and stamp (null for none). */
void FinishCard(BuiltCard *card, int version, const unsigned char *stamp, size_t stampLength) {
    WriteVCard(&card->vcard, &card->view, version);
    unsigned char digest[DIGEST_SIZE];
    Digest(stamp ? (const void *)stamp : "", stamp ? stampLength : 0,
           card->vcard.data ? card->vcard.data : "", card->vcard.length, digest);
    char hex[2 * ETAG_DIGEST_BYTES + 1];
    Hex(digest, ETAG_DIGEST_BYTES, hex);
    snprintf(card->etag, sizeof card->etag, "\"%s\"", hex);
}

void ClearCard(BuiltCard *card) {
    memset(&card->view, 0, sizeof card->view);
    card->name[0] = card->etag[0] = card->uid[0] = card->mail[0] = card->composed[0] = 0;
    TextInit(&card->vcard);
}

/* Reads the first value of attribute after the values already in scratch:
 * its index, or -1 when there is none (*failed set for a failed read). */
int ReadFirstValue(const char *dn, const char *attribute, DDBValueStruct *scratch, int *failed) {
    unsigned int before = scratch->count;
    int read = DDBRead(dn, attribute, scratch);
    if (read < 0) *failed = 1;
    if (read <= 0 || scratch->count <= before) return -1;
    return (int)before;
}

/* Splits a personal value into its fields (views into the value). */
void SplitPersonal(const char *value, const char *field[PERSONAL_FIELD_COUNT],
                   size_t length[PERSONAL_FIELD_COUNT]) {
    const char *p = value ? value : "";
    for (int k = 0; k < PERSONAL_FIELD_COUNT; k++) {
        const char *cr = strchr(p, '\r');
        field[k] = p;
        length[k] = cr ? (size_t)(cr - p) : strlen(p);
        p = cr ? cr + 1 : p + length[k];
    }
}

void PersonalName(const char *value, char *out) {
    unsigned char digest[DIGEST_SIZE];
    Digest("personal:", 9, value, strlen(value), digest);
    char hex[2 * PERSONAL_NAME_DIGEST_BYTES + 1];
    Hex(digest, PERSONAL_NAME_DIGEST_BYTES, hex);
    snprintf(out, CARD_NAME_SIZE, "p~%s.vcf", hex);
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

void ReleaseCard(BuiltCard *card) { TextRelease(&card->vcard); }

int BuildDirectoryCard(CardReader *reader, char *dn, int version, BuiltCard *card) {
    ClearCard(card);
    DDBValueStruct *scratch = reader->scratch;
    char *slash = strrchr(dn, '\\');
    if (!slash || !slash[1]) return CARD_DECLINED;
    int haveBase = reader->baseDN && reader->baseDN[0];
    if (!haveBase && LDAPRequireBaseDN) return CARD_DECLINED;

    // The object's stamp: no object, no card (a user deleted since the
    // rebuild is gone at once).
    unsigned char stamp[DDB_STAMP_SIZE];
    int stamped = DDBGetObjectStamp(dn, stamp, nullptr);
    if (stamped < 0) return CARD_UNREADABLE;
    if (stamped == 0) return CARD_DECLINED;

    DDBFreeValues(scratch);
    int read = DDBRead(dn, PRIVACY_ATTRIBUTE, scratch);
    if (read < 0) return CARD_UNREADABLE;
    int privacy = read > 0 && scratch->count > 0 ? ReadDecimal(scratch->values[0]) : 0;
    DDBFreeValues(scratch);
    if (privacy == PRIVACY_HIDDEN) return CARD_DECLINED;

    // A disabled user is out of the book however recently it was disabled;
    // a flag that cannot be read may be a 1.
    read = DDBRead(dn, DISABLED_ATTRIBUTE, scratch);
    int disabled = read < 0 || (read > 0 && scratch->count > 0 && scratch->values[0] &&
                                scratch->values[0][0] == '1');
    DDBFreeValues(scratch);
    if (read < 0) return CARD_UNREADABLE;
    if (disabled) return CARD_DECLINED;

    if (!BuildMailAddress(dn, OfficialName, card->mail, scratch)) {
        DDBFreeValues(scratch);
        return CARD_UNREADABLE;
    }
    card->mail[MAIL_ADDRESS_SIZE - 1] = 0;
    DDBFreeValues(scratch);
    const char *at = strchr(card->mail, '@');
    const char *domain = at ? at + 1 : nullptr;
    if (haveBase && (!domain || !EqualsIgnoreCase(reader->baseDN, domain))) return CARD_DECLINED;

    const char *shortName = slash + 1;
    size_t shortLength = strlen(shortName);
    unsigned char digest[DIGEST_SIZE];
    NameDigest(dn, digest);
    FormatUID(digest, card->uid);
    SetString(&card->view.uid, card->uid);
    {
        TextBuffer name;
        TextInit(&name);
        AppendPathSegment(&name, shortName, shortLength);
        char hex[2 * DIRECTORY_NAME_DIGEST_BYTES + 1];
        Hex(digest, DIRECTORY_NAME_DIGEST_BYTES, hex);
        TextPrintf(&name, "~%s.vcf", hex);
        if (name.failed || name.length >= sizeof card->name) {
            TextRelease(&name);
            return CARD_DECLINED;  // no name a client could ask for again
        }
        memcpy(card->name, name.data, name.length + 1);
        TextRelease(&name);
    }
    SetString(&card->view.email, card->mail);

    if (privacy > 0) {
        SetText(&card->view.fn, shortName, shortLength);
    } else if (privacy < 0) {
        SetString(&card->view.fn, card->mail);
    } else {
        int failed = 0;
        int given = ReadFirstValue(dn, "Given Name", scratch, &failed);
        int surname = ReadFirstValue(dn, "Surname", scratch, &failed);
        int fullName = ReadFirstValue(dn, "Full Name", scratch, &failed);
        int phone = ReadFirstValue(dn, "Telephone Number", scratch, &failed);
        int unit = ReadFirstValue(dn, "OU", scratch, &failed);
        // Without a given name, the short name up to its "@" stands in;
        // without a full name, the FN is the given name and the surname.
        const char *givenText = given >= 0 ? scratch->values[given] : shortName;
        size_t givenLength = given >= 0 ? strlen(givenText) : strcspn(shortName, "@");
        const char *surnameText = surname >= 0 ? scratch->values[surname] : nullptr;
        SetText(&card->view.given, givenText, givenLength);
        if (surnameText) SetString(&card->view.surname, surnameText);
        if (fullName >= 0)
            SetString(&card->view.fn, scratch->values[fullName]);
        else
            Compose(card, givenText, givenLength, surnameText,
                    surnameText ? strlen(surnameText) : 0);
        SetText(&card->view.nickname, shortName, shortLength);
        if (phone >= 0) SetString(&card->view.telephone, scratch->values[phone]);
        if (unit >= 0) SetString(&card->view.organisation, scratch->values[unit]);
    }
    FinishCard(card, version, stamp, sizeof stamp);
    if (card->vcard.failed) return CARD_UNREADABLE;
    return CARD_SHOWN;
}

int BuildPersonalCard(const char *value, int version, BuiltCard *card) {
    ClearCard(card);
    const char *field[PERSONAL_FIELD_COUNT];
    size_t length[PERSONAL_FIELD_COUNT];
    SplitPersonal(value, field, length);
    PersonalName(value ? value : "", card->name);
    unsigned char digest[DIGEST_SIZE];
    Digest("personal:", 9, value ? value : "", value ? strlen(value) : 0, digest);
    FormatUID(digest, card->uid);
    SetString(&card->view.uid, card->uid);
    // The FN is the LDAP entry's cn: the given name and the surname.
    Compose(card, field[PERSONAL_FIELD_GIVEN], length[PERSONAL_FIELD_GIVEN],
            field[PERSONAL_FIELD_SURNAME], length[PERSONAL_FIELD_SURNAME]);
    SetText(&card->view.given, field[PERSONAL_FIELD_GIVEN], length[PERSONAL_FIELD_GIVEN]);
    SetText(&card->view.surname, field[PERSONAL_FIELD_SURNAME], length[PERSONAL_FIELD_SURNAME]);
    if (length[PERSONAL_FIELD_MAIL] > 0)
        SetText(&card->view.email, field[PERSONAL_FIELD_MAIL], length[PERSONAL_FIELD_MAIL]);
    if (length[PERSONAL_FIELD_PHONE] > 0)
        SetText(&card->view.telephone, field[PERSONAL_FIELD_PHONE], length[PERSONAL_FIELD_PHONE]);
    FinishCard(card, version, nullptr, 0);
    return card->vcard.failed ? CARD_UNREADABLE : CARD_SHOWN;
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
