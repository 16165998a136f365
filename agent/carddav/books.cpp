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
#include "text.h"

#define PERSONAL_BOOK_ATTRIBUTE "Velmora:Addressbook"
/* Cards whose reads share one snapshot at most, as for the LDAP search. */
#define CARDS_PER_SNAPSHOT 128
/* Object names looked up under one pooled handle. */
#define DN_LOOKUP_BATCH 16
/* A user has at most this many names in the index (short name, given
 * name, surname, full name): a scan of names holds at most this many
 * records per user. */
#define INDEX_NAMES_PER_USER 4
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

/* Removes repeated numbers (and zeros) in place, keeping the first of
 * each in its place; returns the new count. */
int KeepDistinct(unsigned int *list, int count) {
    size_t slots = 16;
    while (slots < (size_t)count * 2) slots *= 2;
    unsigned int *seen = (unsigned int *)calloc(slots, sizeof(unsigned int));
    if (!seen) return 0;
    int kept = 0;
    for (int i = 0; i < count; i++) {
        unsigned int number = list[i];
        if (number == 0) continue;
        size_t slot = (number * 2654435761u) & (slots - 1);
        while (seen[slot] != 0 && seen[slot] != number) slot = (slot + 1) & (slots - 1);
        if (seen[slot] == number) continue;
        seen[slot] = number;
        list[kept++] = number;
    }
    free(seen);
    return kept;
}

/* The distinct users whose names start with term, at most maxUsers of them,
 * in the index's order, into a new list (*list, freed by the caller).
 * *over is set when there are more.  Returns the count (0 with *list null
 * when out of memory). */
int ScanUsers(BookSession *s, const char *term, int maxUsers, unsigned int **list, int *over) {
    *over = 0;
    size_t room = (size_t)maxUsers * INDEX_NAMES_PER_USER + 1;
    *list = (unsigned int *)malloc(room * sizeof(unsigned int));
    if (!*list) return 0;
    int n = ScanNamePrefix(&s->generation, term, *list, (int)room);
    // More names than users can have: there are more users than asked for.
    if ((size_t)n == room) *over = 1;
    int distinct = KeepDistinct(*list, n);
    if (distinct > maxUsers) {
        *over = 1;
        distinct = maxUsers;
    }
    return distinct;
}

/* Builds the cards of uids, in order, and hands those shown (and matching
 * filter, when there is one) to visit, at most limit; sets truncated when
 * one more would have been. */
void VisitUsers(BookSession *s, const unsigned int *uids, int count, int version,
                const DavRequest *filter, int limit, CardVisitor visit, void *context,
                WalkResult *result) {
    DNRecord batch[DN_LOOKUP_BATCH];
    int next = 0;
    while (next < count && !IsExiting()) {
        int found = LookUpObjectNames(&s->generation, uids, count, &next, batch, DN_LOOKUP_BATCH);
        if (found < 0) return;  // stopping
        for (int k = 0; k < found; k++) {
            PaceSnapshot(s);
            BuiltCard card;
            CardReader reader = {s->baseDN, &s->scratch};
            int built = BuildDirectoryCard(&reader, batch[k].DN, version, &card);
            if (built == CARD_UNREADABLE) s->unreadable++;
            if (built == CARD_SHOWN && (!filter || CardMatchesFilter(&card.view, filter))) {
                if (result->visited >= limit) {
                    result->truncated = 1;
                    ReleaseCard(&card);
                    return;
                }
                result->visited++;
                int more = visit(context, &card);
                ReleaseCard(&card);
                if (!more) return;
                continue;
            }
            ReleaseCard(&card);
        }
    }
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
    unsigned int *list = nullptr;
    int over = 0;
    ScanUsers(s, "", CardDAVListingLimit, &list, &over);
    free(list);
    s->queryOnly = over;
    s->queryOnlyKnown = 1;
    return over;
}

void WalkDirectoryBook(BookSession *s, int version, CardVisitor visit, void *context,
                       WalkResult *result) {
    memset(result, 0, sizeof *result);
    unsigned int *list = nullptr;
    int over = 0;
    int count = ScanUsers(s, "", CardDAVListingLimit, &list, &over);
    if (list)
        VisitUsers(s, list, count, version, nullptr, CardDAVListingLimit, visit, context, result);
    free(list);
    if (over) result->truncated = 1;
}

void QueryDirectoryBook(BookSession *s, const DavRequest *req, int version, int limit,
                        CardVisitor visit, void *context, WalkResult *result) {
    memset(result, 0, sizeof *result);
    char terms[MAX_INDEX_TERMS][INDEX_TERM_SIZE];
    int termCount = 0;
    unsigned int *list = nullptr;
    int count = 0, over = 0;
    if (IndexTermsForFilter(req, terms, &termCount)) {
        // The users every prefix finds, in the order the prefixes came.
        size_t room = (size_t)termCount * (CARD_QUERY_LIMIT * INDEX_NAMES_PER_USER + 1);
        list = (unsigned int *)malloc(room * sizeof(unsigned int));
        if (!list) return;
        for (int t = 0; t < termCount; t++) {
            int scanRoom = CARD_QUERY_LIMIT * INDEX_NAMES_PER_USER + 1;
            int n = ScanNamePrefix(&s->generation, terms[t], list + count, scanRoom);
            if (n == scanRoom) over = 1;
            count += n;
        }
        count = KeepDistinct(list, count);
    } else {
        count = ScanUsers(s, "", CardDAVListingLimit, &list, &over);
    }
    if (list) VisitUsers(s, list, count, version, req, limit, visit, context, result);
    free(list);
    // Users the walk could not look at may have matched.
    if (over) result->truncated = 1;
}

int FindDirectoryCard(BookSession *s, const char *name, int version, BuiltCard *card) {
    memset(card, 0, sizeof *card);
    char shortName[CARD_NAME_SIZE];
    char digest[16];
    if (!ParseDirectoryCardName(name, shortName, sizeof shortName, digest)) return CARD_DECLINED;
    unsigned int uids[SAME_SHORT_NAME_MAX];
    int count = ScanNameEqual(&s->generation, shortName, uids, SAME_SHORT_NAME_MAX);
    DNRecord batch[DN_LOOKUP_BATCH];
    int next = 0;
    while (next < count) {
        int found = LookUpObjectNames(&s->generation, uids, count, &next, batch, DN_LOOKUP_BATCH);
        if (found < 0) break;
        for (int k = 0; k < found; k++) {
            if (!DirectoryCardNameIs(name, batch[k].DN)) continue;
            PaceSnapshot(s);
            CardReader reader = {s->baseDN, &s->scratch};
            int built = BuildDirectoryCard(&reader, batch[k].DN, version, card);
            if (built == CARD_SHOWN) return CARD_SHOWN;
            if (built == CARD_UNREADABLE) s->unreadable++;
            ReleaseCard(card);
            return CARD_DECLINED;
        }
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
        if (BuildPersonalCard(book->values[i], version, &card) == CARD_SHOWN &&
            (!filter || CardMatchesFilter(&card.view, filter))) {
            if (result->visited >= limit) {
                result->truncated = 1;
                ReleaseCard(&card);
                return;
            }
            result->visited++;
            int more = visit(context, &card);
            ReleaseCard(&card);
            if (!more) return;
            continue;
        }
        ReleaseCard(&card);
    }
}

int FindPersonalCard(BookSession *s, const char *name, int version, BuiltCard *card) {
    memset(card, 0, sizeof *card);
    DDBValueStruct *book = PersonalBook(s);
    for (unsigned int i = 0; book && i < book->count; i++) {
        if (book->values[i] && PersonalCardNameIs(name, book->values[i]))
            return BuildPersonalCard(book->values[i], version, card);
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
