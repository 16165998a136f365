/*
 * candidates.cpp - turns search terms into candidates and candidates into
 * entries.
 *
 * CollectCandidates runs during the filter walk, once per search term: a
 * prefix scan of the UID file (names in the file's case-insensitive key
 * order) and a match against the bound user's personal address book.
 * ExecuteSearch runs after the walk: duplicates are removed in collection
 * order, each entry number is looked up in the DN file and the entries are
 * encoded.  A pooled handle is held only for one scan or for the lookups
 * of one batch of candidates; the search as a whole holds the generation of
 * the index its first scan read, so that its lookups read the same pair of
 * files even when a rebuild swaps a new pair in meanwhile.
 *
 * The directory reads behind the entries run inside one read scope over
 * the search, so that a run of entries shares one read transaction and one
 * pooled directory connection (and the containers above the users are
 * looked up once per run) instead of paying for a transaction per read.
 * The scope's snapshot is let go every ENTRIES_PER_SNAPSHOT entries and
 * before any write that has to wait for the client (connection.cpp), so
 * that it is never held while the thread waits for a slow client, and each
 * run of entries sees the directory as committed when the run began.
 *
 * An entry kept from an earlier search for the same files in service and
 * the same directory state (entry_cache.h) is sent as it was encoded,
 * without its DN lookup or a directory read; only the candidates that are
 * not kept are looked up in the DN file, in batches, and built.
 *
 * Runs on the connection's own thread; the pools, the directory library
 * and the entry cache do their own locking.
 */
#include "protocol/candidates.h"

#include <string.h>
#include <syslog.h>

#include "directory_cache.h"
#include "globals.h"
#include "protocol/entries.h"
#include "protocol/entry_cache.h"
#include "protocol/entry_writer.h"
#include "protocol/standard_search.h"
#include "store/address_book.h"
#include "store/little_endian.h"
#include "text.h"

/* Personal address-book fields 1 to 8 are matched as prefixes; from the
 * ninth carriage return on, a term may match anywhere. */
#define PERSONAL_PREFIX_FIELDS 8

/* Entries whose directory reads share one snapshot at most (a write that
 * waits for the client lets it go sooner).  A search runs through without
 * waiting (search_gate.h), so one snapshot serves most searches whole. */
#define ENTRIES_PER_SNAPSHOT 128

/* Candidates looked up in the DN file under one pooled handle. */
#define DN_LOOKUP_BATCH 16
/* How far past a candidate that is not kept a batch looks for more of
 * them (each kept one costs a probe of the entry cache). */
#define DN_LOOKUP_AHEAD (4 * DN_LOOKUP_BATCH)

namespace {

/* 1 when the text at value starts with term, ASCII letters folded on both
 * sides (people type capitals; the stored entries have them too). */
int PersonalTextMatches(const char *value, const char *term) {
    for (size_t i = 0; term[i]; i++) {
        if (FoldLower((unsigned char)value[i]) != FoldLower((unsigned char)term[i])) return 0;
    }
    return 1;
}

/* 1 when the personal address-book value matches term: as a prefix of the
 * text after each of its first eight carriage returns, or anywhere from the
 * ninth on.  Field 0 (before the first carriage return) never matches. */
int PersonalEntryMatches(const char *value, const char *term) {
    int returns = 0;
    for (const char *p = value; *p; p++) {
        if (*p == '\r') {
            returns++;
            if (returns <= PERSONAL_PREFIX_FIELDS && PersonalTextMatches(p + 1, term)) return 1;
        } else if (returns > PERSONAL_PREFIX_FIELDS && PersonalTextMatches(p, term)) {
            return 1;
        }
    }
    return 0;
}

/* Slots of the table that finds repeated entry numbers: a power of two,
 * at least twice the longest candidate list. */
#define SEEN_TABLE_SIZE 512

/* Marks every later repetition of an entry with 0, keeping the first
 * occurrence in its place.  The numbers seen so far go into a small open
 * hash table, so a full list costs a few hundred probes rather than tens
 * of thousands of comparisons. */
void RemoveDuplicates(unsigned int *list, int count) {
    static_assert(SEEN_TABLE_SIZE >= 2 * CANDIDATE_LIST_SIZE, "the table must stay half empty");
    /* Lists never hold more; the bound keeps the table half empty, and so
     * every probe run short. */
    if (count > CANDIDATE_LIST_SIZE) count = CANDIDATE_LIST_SIZE;
    unsigned int seen[SEEN_TABLE_SIZE];
    memset(seen, 0, sizeof seen);
    for (int i = 0; i < count; i++) {
        unsigned int number = list[i];
        if (number == 0) continue;
        unsigned int slot = (number * 2654435761u) & (SEEN_TABLE_SIZE - 1);
        while (seen[slot] != 0 && seen[slot] != number) slot = (slot + 1) & (SEEN_TABLE_SIZE - 1);
        if (seen[slot] == number)
            list[i] = 0;
        else
            seen[slot] = number;
    }
}

void CollectDirectoryCandidates(Connection *c, const char *term) {
    if (!c->candidates || c->candidateCount >= CANDIDATE_LIST_SIZE) return;
    c->candidateCount +=
        ScanNamePrefix(&c->indexGeneration, term, c->candidates + c->candidateCount,
                       CANDIDATE_LIST_SIZE - c->candidateCount);
}

void CollectPersonalCandidates(Connection *c, const char *term) {
    DDBValueStruct *book = c->personalBook;
    if (!book || !c->personalCandidates) return;
    for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++) {
        if (book->values[i] && PersonalEntryMatches(book->values[i], term))
            c->personalCandidates[c->personalCount++] = i + 1;
    }
}

}  // namespace

void CollectCandidates(Connection *c, const char *term) {
    CollectDirectoryCandidates(c, term);
    CollectPersonalCandidates(c, term);
}

int ExecuteSearch(Connection *c, int messageID, const char *baseDN) {
    StandardSearch *standard = c->standard;
    if (c->candidates && c->candidateCount > 0) {
        /* The standard mode keeps, with the first of repeated candidates,
         * the checks of every one of them. */
        if (standard) MergeStandardDuplicates(c);
        RemoveDuplicates(c->candidates, c->candidateCount);

        /* One scratch structure serves every entry of the search; it is
         * recorded on the connection so that a failed write, which ends the
         * thread inside SendUserEntry, still releases it. */
        DDBValueStruct scratchValues;
        DDBValueStruct *scratch = DDBInitValueStruct(nullptr, &scratchValues);
        if (scratch) {
            c->pendingValues = scratch;
            /* A thread that ends inside the scope (a failed write) gives
             * its directory connection back at its end. */
            int scoped = DDBBeginReadScope();
            /* Kept entries serve the searches whose answer does not
             * depend on more than the base (entry_cache.h); a search that
             * declines every directory entry for want of a base builds
             * none. */
            int haveBase = baseDN && baseDN[0];
            int keeping = scoped && !standard && c->indexGeneration && EntryCacheEnabled() &&
                          (haveBase || !LDAPRequireBaseDN);
            EntryCacheKey key;
            memset(&key, 0, sizeof key);
            if (keeping) {
                key.index = IndexGenerationNumber(c->indexGeneration);
                key.settings = EntrySettingsStamp();
            }
            unsigned char kept[ENTRY_FRAME_ROOM + ENTRY_CACHE_BODY_MAX];

            /* The DN file is read for a batch of candidates under one
             * pooled handle, given back before any entry is sent: the
             * candidates at positions looked[0..lookedCount) of the list,
             * in order, and their records in batch[0..found), in the same
             * order, those not in the file left out.  With entries kept,
             * a batch holds the candidates met from a miss on that are not
             * kept, so that the kept ones cost no lookup. */
            DNRecord batch[DN_LOOKUP_BATCH];
            unsigned int batchUIDs[DN_LOOKUP_BATCH];
            int looked[DN_LOOKUP_BATCH];
            int lookedCount = 0, lookedAt = 0, found = 0, used = 0;
            int sinceSnapshot = 0;
            int unreadable = 0;
            for (int i = 0; i < c->candidateCount && !(standard && standard->limitExceeded); i++) {
                unsigned int uid = c->candidates[i];
                if (uid == 0) continue;
                if (scoped && ++sinceSnapshot > ENTRIES_PER_SNAPSHOT) {
                    DDBReleaseReadScope();
                    sinceSnapshot = 1;
                }
                if (keeping) {
                    key.uid = uid;
                    key.generation = DDBReadScopeGeneration();
                    size_t length = 0;
                    int known = EntryCacheFetch(&key, baseDN, kept + ENTRY_FRAME_ROOM,
                                                ENTRY_CACHE_BODY_MAX, &length);
                    if (known == ENTRY_CACHE_FOUND) {
                        SendKeptUserEntry(c, messageID, kept + ENTRY_FRAME_ROOM, length);
                        continue;
                    }
                    if (known == ENTRY_CACHE_DECLINED) continue;
                }
                while (lookedAt < lookedCount && looked[lookedAt] < i) lookedAt++;
                if (lookedAt == lookedCount || looked[lookedAt] != i) {
                    /* A new batch: this candidate and the next ones that
                     * will have to be built, as far as DN_LOOKUP_AHEAD. */
                    lookedCount = 0;
                    for (int j = i; j < c->candidateCount && lookedCount < DN_LOOKUP_BATCH &&
                                    j < i + DN_LOOKUP_AHEAD;
                         j++) {
                        if (c->candidates[j] == 0) continue;
                        if (j > i && keeping) {
                            EntryCacheKey ahead = key;
                            ahead.uid = c->candidates[j];
                            if (EntryCacheHolds(&ahead)) continue;
                        }
                        looked[lookedCount] = j;
                        batchUIDs[lookedCount++] = c->candidates[j];
                    }
                    int next = 0;
                    found = LookUpObjectNames(&c->indexGeneration, batchUIDs, lookedCount, &next,
                                              batch, DN_LOOKUP_BATCH);
                    if (found < 0) break; /* stopping, or no handle to be had */
                    lookedAt = 0;
                    used = 0;
                }
                /* The records of the candidates of the batch answered from
                 * the cache meanwhile are stepped over. */
                int k = used;
                while (k < found && ReadLittleEndian32((const unsigned char *)&batch[k].UID) != uid)
                    k++;
                if (k == found) continue; /* not in the DN file */
                used = k + 1;
                if (standard) SelectStandardCandidate(c, uid);
                key.dn = batch[k].DN; /* the objects a kept entry follows (entry_cache.h) */
                if (SendUserEntryKeeping(c, messageID, batch[k].DN, baseDN, scratch,
                                         keeping ? &key : nullptr) == USER_ENTRY_UNREADABLE)
                    unreadable++;
            }
            if (scoped) DDBEndReadScope();
            /* The search still answers with what it could read safely;
             * one line per search, not one per entry, so that a broken
             * database does not flood the log. */
            if (unreadable > 0) {
                char peer[IPV4_TEXT_SIZE];
                FormatIPv4(c->peer.sin_addr.s_addr, peer);
                syslog(LOG_ERR, "[%s] Directory unreadable: %d entries left out of a search", peer,
                       unreadable);
            }
            c->pendingValues = nullptr;
            DDBDestroyValueStruct(scratch);
        }
    }
    /* The index is read no more in this search. */
    LetGoIndexGeneration(&c->indexGeneration);

    if (c->personalCount > 0 && c->personalBook && c->personalCandidates) {
        RemoveDuplicates(c->personalCandidates, c->personalCount);
        for (int i = 0; i < c->personalCount && !(standard && standard->limitExceeded); i++) {
            unsigned int number = c->personalCandidates[i];
            if (number == 0 || number > c->personalBook->count) continue;
            SendPersonalEntry(c, messageID, c->personalBook->values[number - 1]);
        }
    }
    return 1;
}
