// The directory book and the personal book of one request.
#include "carddav/books.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "carddav/card_filter.h"
#include "carddav/settings.h"
#include "directory_cache.h"
#include "globals.h"
#include "store/address_book.h"
#include "store/entry_cache.h"
#include "store/little_endian.h"
#include "store/name_lookup.h"
#include "text.h"

#define PERSONAL_BOOK_ATTRIBUTE "Velmora:Addressbook"
/* Cards whose reads share one snapshot at most, as for the LDAP search. */
#define CARDS_PER_SNAPSHOT 128
/* Object names looked up under one pooled handle. */
#define DN_LOOKUP_BATCH 16
/* Users one short name may stand for (several containers). */
#define SAME_SHORT_NAME_MAX 64

namespace {

/* A random number of this run of the agent, in every sync token, so that
 * a token of an earlier run (whose counters started again) never matches. */
pthread_once_t EpochOnce = PTHREAD_ONCE_INIT;
unsigned long long TokenEpoch = 0;
/* Tokens that must match no other (the directory's state unknown). */
unsigned long long UnmatchedTokens = 0;

void MakeEpoch(void) {
    if (RAND_bytes((unsigned char *)&TokenEpoch, sizeof TokenEpoch) != 1)
        TokenEpoch = (unsigned long long)time(nullptr);
}

/* Before each card: a snapshot renewed now and then, so that no read
 * transaction lives long. */
void PaceSnapshot(BookSession *s) {
    if (s->scoped && ++s->sinceSnapshot > CARDS_PER_SNAPSHOT) {
        DDBReleaseReadScope();
        s->sinceSnapshot = 1;
    }
}

/* Distinct entry numbers in the order they come, at most max of them. */
struct UserSet {
    unsigned int *list;
    int count;
    int max;
    /* One more than max came. */
    int over;
    unsigned int *seen;
    size_t slots; /* a power of two, more than twice max */
};

/* 1, or 0 when out of memory (nothing to close then). */
int OpenUserSet(UserSet *u, int max) {
    memset(u, 0, sizeof *u);
    u->max = max;
    u->slots = 16;
    while (u->slots <= (size_t)max * 2) u->slots *= 2;
    u->list = (unsigned int *)malloc((size_t)(max > 0 ? max : 1) * sizeof(unsigned int));
    u->seen = (unsigned int *)calloc(u->slots, sizeof(unsigned int));
    if (u->list && u->seen) return 1;
    free(u->list);
    free(u->seen);
    return 0;
}

void CloseUserSet(UserSet *u) {
    free(u->list);
    free(u->seen);
    u->list = u->seen = nullptr;
}

/* Adds number (0 is none) unless it is there: 1 to go on, 0 once the set
 * is full and another came (over is then set). */
int AddUser(UserSet *u, unsigned int number) {
    if (number == 0) return 1;
    size_t slot = (number * 2654435761u) & (u->slots - 1);
    while (u->seen[slot] != 0 && u->seen[slot] != number) slot = (slot + 1) & (u->slots - 1);
    if (u->seen[slot] == number) return 1;
    if (u->count >= u->max) {
        u->over = 1;
        return 0;
    }
    u->seen[slot] = number;
    u->list[u->count++] = number;
    return 1;
}

int VisitListedName(void *context, const char *name, unsigned int uid) {
    (void)name;
    return AddUser((UserSet *)context, uid);
}

/* Every user of the index, each once, in the order of their first names
 * in the index, at most maxUsers (over set when there are more).  1, or 0
 * when out of memory. */
int ListUsers(BookSession *s, int maxUsers, UserSet *users) {
    if (!OpenUserSet(users, maxUsers)) return 0;
    VisitNamePrefix(&s->generation, "", VisitListedName, users);
    return 1;
}

/* The users the index finds for the terms, each once, in the order the
 * terms came (over set when a term found as many as a lookup holds, so
 * that more may match).  1, or 0 when out of memory. */
int LookUpUsers(BookSession *s, char terms[][INDEX_TERM_SIZE], int termCount, UserSet *users) {
    if (!OpenUserSet(users, termCount * NAME_LOOKUP_ROOM_MAX)) return 0;
    unsigned int found[NAME_LOOKUP_ROOM_MAX];
    for (int t = 0; t < termCount; t++) {
        // Cards are tested on their own texts: a user one typing error
        // away could not match.
        int n = LookUpNameTerm(&s->generation, terms[t], found, NAME_LOOKUP_ROOM_MAX, 0, nullptr);
        if (n >= NAME_LOOKUP_ROOM_MAX) users->over = 1;
        for (int i = 0; i < n; i++) AddUser(users, found[i]);
    }
    return 1;
}

/* The key the session's directory cards are kept under, but for the entry
 * number and the snapshot: 1, or 0 when none are kept (no read scope, no
 * index files held, the cache off). */
int CardKey(BookSession *s, EntryCacheKey *key) {
    memset(key, 0, sizeof *key);
    if (!s->scoped || !s->generation || !EntryCacheEnabled()) return 0;
    key->index = IndexGenerationNumber(s->generation);
    key->settings = EntrySettingsStamp();
    return 1;
}

/* The kept card of uid: CARD_NOT_KEPT when the session keeps none or the
 * cache does not know it (card is then ready for a build). */
int KeptCard(BookSession *s, EntryCacheKey *key, int keeping, unsigned int uid, BuiltCard *card) {
    key->uid = uid;
    // Generation 0 is never kept: the fetch only readies the card.
    key->generation = keeping ? DDBReadScopeGeneration() : 0;
    return FetchDirectoryCard(key, s->baseDN, card);
}

/* Builds the card of the user uid, whose object name is record's, keeping
 * it for the snapshot its reads see. */
int BuildFromRecord(BookSession *s, DNRecord *record, EntryCacheKey *key, int keeping,
                    unsigned int uid, BuiltCard *card) {
    CardReader reader = {s->baseDN, &s->scratch};
    key->uid = uid;
    key->generation = keeping ? DDBReadScopeGeneration() : 0;
    int built = BuildDirectoryCard(&reader, record->DN, keeping ? key : nullptr, card);
    if (built == CARD_UNREADABLE) s->unreadable++;
    return built;
}

/* The record of uid among records[0..count), or null. */
DNRecord *RecordOf(DNRecord *records, int count, unsigned int uid) {
    for (int k = 0; k < count; k++)
        if (ReadLittleEndian32((const unsigned char *)&records[k].UID) == uid) return &records[k];
    return nullptr;
}

/* Hands a shown card that matches filter (null: every card), written for
 * version, to visit under the walk's limit, and releases it.  1 to go
 * on; 0 to stop (the limit was reached, truncated set, or the visitor
 * stopped). */
int OfferCard(BuiltCard *card, const DavRequest *filter, int version, int limit, CardVisitor visit,
              void *context, WalkResult *result) {
    int more = 1;
    if ((!filter || CardMatchesFilter(&card->view, filter)) &&
        WriteCard(card, version) == CARD_SHOWN) {
        if (result->visited >= limit) {
            result->truncated = 1;
            more = 0;
        } else {
            result->visited++;
            more = visit(context, card);
        }
    }
    ReleaseCard(card);
    return more;
}

/* Hands the cards of uids, in order, that are shown (and match filter,
 * when there is one) to visit, at most limit; sets truncated when one
 * more would have been.  A stretch of DN_LOOKUP_BATCH users is taken from
 * the cache first; the object names of those it does not hold are looked
 * up together, and their cards built. */
void VisitUsers(BookSession *s, const unsigned int *uids, int count, int version,
                const DavRequest *filter, int limit, CardVisitor visit, void *context,
                WalkResult *result) {
    EntryCacheKey key;
    int keeping = CardKey(s, &key);
    BuiltCard *cards = (BuiltCard *)malloc(DN_LOOKUP_BATCH * sizeof(BuiltCard));
    if (!cards) return;
    int known[DN_LOOKUP_BATCH];
    DNRecord batch[DN_LOOKUP_BATCH];
    unsigned int wanted[DN_LOOKUP_BATCH];
    int more = 1;
    for (int start = 0; start < count && more && !IsExiting(); start += DN_LOOKUP_BATCH) {
        int n = count - start < DN_LOOKUP_BATCH ? count - start : DN_LOOKUP_BATCH;
        int wantedCount = 0;
        for (int k = 0; k < n; k++) {
            PaceSnapshot(s);
            known[k] = KeptCard(s, &key, keeping, uids[start + k], &cards[k]);
            if (known[k] == CARD_NOT_KEPT) wanted[wantedCount++] = uids[start + k];
        }
        int found = 0, next = 0;
        if (wantedCount > 0)
            found = LookUpObjectNames(&s->generation, wanted, wantedCount, &next, batch,
                                      DN_LOOKUP_BATCH);
        if (found < 0) more = 0;  // stopping
        for (int k = 0; k < n; k++) {
            BuiltCard *card = &cards[k];
            if (more && known[k] == CARD_NOT_KEPT) {
                DNRecord *record = RecordOf(batch, found, uids[start + k]);
                known[k] = record ? BuildFromRecord(s, record, &key, keeping, uids[start + k], card)
                                  : CARD_DECLINED;
            }
            if (!more || known[k] != CARD_SHOWN) {
                ReleaseCard(card);
                continue;
            }
            more = OfferCard(card, filter, version, limit, visit, context, result);
        }
    }
    free(cards);
}

/* SHA-256 of the personal book's values, as hex (2 * bytes digits). */
void BookDigest(const DDBValueStruct *book, char *out, size_t bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    memset(digest, 0, sizeof digest);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        for (unsigned int i = 0; book && i < book->count; i++) {
            const char *v = book->values[i] ? book->values[i] : "";
            EVP_DigestUpdate(ctx, v, strlen(v) + 1);
        }
        EVP_DigestFinal_ex(ctx, digest, &n);
    }
    EVP_MD_CTX_free(ctx);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes && i < sizeof digest; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[2 * bytes] = 0;
}

DDBValueStruct *PersonalBook(BookSession *s) {
    if (s->personal) return s->personal;
    s->personal = DDBInitValueStruct(nullptr, nullptr);
    if (s->personal && DDBRead(s->userName, PERSONAL_BOOK_ATTRIBUTE, s->personal) < 0)
        s->unreadable++;
    return s->personal;
}

/* 1 when the value at index i repeats an earlier one (shown once). */
int RepeatsEarlier(const DDBValueStruct *book, unsigned int i) {
    for (unsigned int j = 0; j < i; j++)
        if (book->values[j] && strcmp(book->values[j], book->values[i]) == 0) return 1;
    return 0;
}

}  // namespace

int OpenBookSession(BookSession *s, const char *userName, const char *baseDN) {
    memset(s, 0, sizeof *s);
    CopyText(s->userName, sizeof s->userName, userName);
    const char *slash = strrchr(userName, '\\');
    CopyText(s->shortName, sizeof s->shortName, slash ? slash + 1 : userName);
    CopyText(s->baseDN, sizeof s->baseDN, baseDN ? baseDN : "");
    if (!DDBInitValueStruct(nullptr, &s->scratch)) return 0;
    s->scoped = DDBBeginReadScope();
    return 1;
}

void CloseBookSession(BookSession *s) {
    if (s->scoped) DDBEndReadScope();
    s->scoped = 0;
    LetGoIndexGeneration(&s->generation);
    DDBDestroyValueStruct(&s->scratch);
    if (s->personal) DDBDestroyValueStruct(s->personal);
    s->personal = nullptr;
    if (s->unreadable > 0)
        syslog(LOG_ERR, "Directory unreadable: %d cards left out of a CardDAV answer",
               s->unreadable);
}

int DirectoryIsQueryOnly(BookSession *s) {
    if (s->queryOnlyKnown) return s->queryOnly;
    UserSet users;
    if (ListUsers(s, CardDAVListingLimit, &users)) {
        s->queryOnly = users.over;
        CloseUserSet(&users);
    }
    s->queryOnlyKnown = 1;
    return s->queryOnly;
}

void WalkDirectoryBook(BookSession *s, int version, CardVisitor visit, void *context,
                       WalkResult *result) {
    memset(result, 0, sizeof *result);
    UserSet users;
    if (!ListUsers(s, CardDAVListingLimit, &users)) return;
    VisitUsers(s, users.list, users.count, version, nullptr, CardDAVListingLimit, visit, context,
               result);
    if (users.over) result->truncated = 1;
    CloseUserSet(&users);
}

void QueryDirectoryBook(BookSession *s, const DavRequest *req, int version, int limit,
                        CardVisitor visit, void *context, WalkResult *result) {
    memset(result, 0, sizeof *result);
    char terms[MAX_INDEX_TERMS][INDEX_TERM_SIZE];
    int termCount = 0;
    UserSet users;
    int listed = IndexTermsForFilter(req, terms, &termCount)
                     ? LookUpUsers(s, terms, termCount, &users)
                     : ListUsers(s, CardDAVListingLimit, &users);
    if (!listed) return;
    VisitUsers(s, users.list, users.count, version, req, limit, visit, context, result);
    // Users the walk could not look at may have matched.
    if (users.over) result->truncated = 1;
    CloseUserSet(&users);
}

int FindDirectoryCard(BookSession *s, const char *name, int version, BuiltCard *card) {
    memset(card, 0, sizeof *card);
    char shortName[CARD_NAME_SIZE];
    char digest[16];
    if (!ParseDirectoryCardName(name, shortName, sizeof shortName, digest)) return CARD_DECLINED;
    unsigned int uids[SAME_SHORT_NAME_MAX];
    int count = ScanNameEqual(&s->generation, shortName, uids, SAME_SHORT_NAME_MAX);
    EntryCacheKey key;
    int keeping = CardKey(s, &key);
    for (int i = 0; i < count; i++) {
        PaceSnapshot(s);
        int built = KeptCard(s, &key, keeping, uids[i], card);
        // A kept card that is shown tells by its name whether it is the
        // one; one not shown cannot be.
        if (built == CARD_NOT_KEPT) {
            DNRecord record;
            int next = 0;
            if (LookUpObjectNames(&s->generation, &uids[i], 1, &next, &record, 1) != 1 ||
                !DirectoryCardNameIs(name, record.DN)) {
                ReleaseCard(card);
                continue;
            }
            built = BuildFromRecord(s, &record, &key, keeping, uids[i], card);
        }
        if (built == CARD_SHOWN && strcmp(card->name, name) == 0)
            return WriteCard(card, version) == CARD_SHOWN ? CARD_SHOWN : CARD_DECLINED;
        ReleaseCard(card);
    }
    return CARD_DECLINED;
}

void WalkPersonalBook(BookSession *s, int version, const DavRequest *filter, int limit,
                      CardVisitor visit, void *context, WalkResult *result) {
    memset(result, 0, sizeof *result);
    DDBValueStruct *book = PersonalBook(s);
    if (!book) return;
    for (unsigned int i = 0; i < book->count; i++) {
        if (!book->values[i] || RepeatsEarlier(book, i)) continue;
        BuiltCard card;
        if (BuildPersonalCard(book->values[i], &card) != CARD_SHOWN) {
            ReleaseCard(&card);
            continue;
        }
        if (!OfferCard(&card, filter, version, limit, visit, context, result)) return;
    }
}

int FindPersonalCard(BookSession *s, const char *name, int version, BuiltCard *card) {
    memset(card, 0, sizeof *card);
    DDBValueStruct *book = PersonalBook(s);
    for (unsigned int i = 0; book && i < book->count; i++) {
        if (!book->values[i] || !PersonalCardNameIs(name, book->values[i])) continue;
        if (BuildPersonalCard(book->values[i], card) == CARD_SHOWN) return WriteCard(card, version);
        return CARD_UNREADABLE;
    }
    return CARD_DECLINED;
}

void DirectoryBookToken(BookSession *s, char token[SYNC_TOKEN_SIZE]) {
    pthread_once(&EpochOnce, MakeEpoch);
    unsigned index = IndexGenerationNumber(s->generation);
    uint64_t state = s->scoped ? DDBReadScopeGeneration() : 0;
    if (state == 0 && s->scoped) {
        // The first snapshot after a change has no generation yet; the
        // next one has.
        DDBReleaseReadScope();
        state = DDBReadScopeGeneration();
    }
    if (state == 0) {
        // The state cannot be named: a token no later request matches, so
        // that the client copies the book again rather than miss a change.
        unsigned long long n = __atomic_add_fetch(&UnmatchedTokens, 1, __ATOMIC_RELAXED);
        snprintf(token, SYNC_TOKEN_SIZE, "urn:x-pindar:sync:d:%016llx-%u-n%llu", TokenEpoch, index,
                 n);
        return;
    }
    snprintf(token, SYNC_TOKEN_SIZE, "urn:x-pindar:sync:d:%016llx-%u-%llu-%llx", TokenEpoch, index,
             (unsigned long long)state, (unsigned long long)EntrySettingsStamp());
}

void PersonalBookToken(BookSession *s, char token[SYNC_TOKEN_SIZE]) {
    char hex[33];
    BookDigest(PersonalBook(s), hex, 16);
    snprintf(token, SYNC_TOKEN_SIZE, "urn:x-pindar:sync:p:%s", hex);
}
