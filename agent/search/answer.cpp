/*
 * answer.cpp - the answer loop (answer.h).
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
 * the same directory state (entry_cache.h) is taken as it was encoded,
 * without its DN lookup or a directory read, in both modes; only the
 * candidates that are not kept are looked up in the DN file, in batches,
 * and built.
 */
#include "search/answer.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "directory_cache.h"
#include "globals.h"
#include "peer_address.h"
#include "search/evaluate.h"
#include "search/shown.h"
#include "search/user_entries.h"
#include "store/address_book.h"
#include "store/entry_cache.h"
#include "store/little_endian.h"
#include "text.h"
#include "wire/result.h"

/* Entries whose directory reads share one snapshot at most (a write that
 * waits for the client lets it go sooner).  A search runs through without
 * waiting (search_gate.h), so one snapshot serves most searches whole. */
#define ENTRIES_PER_SNAPSHOT 128

/* Candidates looked up in the DN file under one pooled handle. */
#define DN_LOOKUP_BATCH 16
/* How far past a candidate that is not kept a batch looks for more of
 * them (each kept one costs a probe of the entry cache). */
#define DN_LOOKUP_AHEAD (4 * DN_LOOKUP_BATCH)

/* How many candidates ahead the kept entries' slots are prefetched. */
#define ENTRY_PREFETCH_AHEAD 4

/* Scope one level. */
#define SCOPE_ONE_LEVEL 1

/* Slots of the table that finds repeated entry numbers: a power of two,
 * at least twice the longest candidate list. */
#define SEEN_TABLE_SIZE 512

thread_local unsigned ReadScopesLetGo = 0;

namespace {

/* Marks every later repetition of an entry number with 0, keeping the
 * first occurrence in its place.  The numbers seen so far go into a small
 * open hash table, so a full list costs a few hundred probes rather than
 * tens of thousands of comparisons. */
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

/* The object the entry of uid shows, looked up (a kept entry the memo
 * lost); 0 when it cannot be told. */
uint64_t LookUpShown(Connection *c, unsigned int uid) {
    DNRecord record;
    int next = 0;
    if (LookUpObjectNames(&c->indexGeneration, &uid, 1, &next, &record, 1) != 1) return 0;
    char shown[DDB_MAX_NAME];
    if (!DDBGetObjectDetails(record.DN, 0, 0, shown, nullptr)) return 0;
    shown[DDB_MAX_NAME - 1] = 0;
    return FoldedNameHash(shown);
}

/* 1 when the user whose object is shown (FoldedNameHash; 0: not known) was not
 * sent yet in this answer (and now counts as sent). */
int FirstShowing(SearchAnswer *a, uint64_t h) {
    if (h == 0) return 1;
    unsigned slot = (unsigned)(h & (ANSWER_SHOWN_TABLE - 1));
    for (int probes = 0; probes < ANSWER_SHOWN_TABLE; probes++) {
        if (a->shown[slot] == h) return 0;
        if (a->shown[slot] == 0) {
            a->shown[slot] = h;
            return 1;
        }
        slot = (slot + 1) & (ANSWER_SHOWN_TABLE - 1);
    }
    return 1;
}

/* 1 when the standard mode sends e: under the base, the filter holding,
 * its user not sent yet.  shown: the object the entry shows (FoldedNameHash),
 * 0 for a personal entry. */
int Passes(SearchAnswer *a, const ServedEntry *e, uint64_t shown) {
    const SearchBase *b = a->base;
    if (b->namesEntry) {
        if (!EqualsIgnoreCase(e->rdn, b->entry)) return 0;
        a->entryFound = 1;
        /* An entry has nothing below it. */
        if (a->request->scope == SCOPE_ONE_LEVEL) return 0;
    }
    if (!FilterHolds(&a->request->filter, e)) return 0;
    return FirstShowing(a, shown);
}

/* Room for more bytes in the answer's block; 0 when the heap refuses. */
int Reserve(SearchAnswer *a, size_t more) {
    if (a->blockSize - a->blockUsed >= more) return 1;
    size_t size = a->blockSize ? a->blockSize * 2 : 16384;
    while (size - a->blockUsed < more) size *= 2;
    if (size > 0xffffffffu) return 0;
    unsigned char *block = (unsigned char *)realloc(a->block, size);
    if (!block) return 0;
    a->block = block;
    a->blockSize = size;
    return 1;
}

/* A paged search: keeps e's place and its element (body, as it is to be
 * sent) for the page, unless an earlier page sent it. */
void Collect(Connection *c, SearchAnswer *a, const ServedEntry *e, const unsigned char *body,
             size_t length) {
    char key[PAGING_PLACE_MAX];
    size_t keyLength = EntryPlaceKey(e, key, sizeof key);
    const SearchPaging *s = c->paging;
    if (a->page->continuing && s) {
        size_t n = keyLength < s->placeLength ? keyLength : s->placeLength;
        int order = memcmp(key, s->place, n);
        if (order < 0 || (order == 0 && keyLength <= s->placeLength)) return;
    }
    if (a->collectedCount >= ANSWER_COLLECTED_MAX ||
        !Reserve(a, keyLength + ENTRY_FRAME_ROOM + length))
        return;
    CollectedEntry *entry = &a->collected[a->collectedCount++];
    entry->keyAt = (uint32_t)a->blockUsed;
    entry->keyLength = (uint32_t)keyLength;
    memcpy(a->block + a->blockUsed, key, keyLength);
    a->blockUsed += keyLength + ENTRY_FRAME_ROOM;
    entry->bodyAt = (uint32_t)a->blockUsed;
    entry->bodyLength = (uint32_t)length;
    memcpy(a->block + a->blockUsed, body, length);
    a->blockUsed += length;
}

/* The standard mode's handling of one entry: body is its element
 * (ENTRY_FRAME_ROOM writable bytes in front of it), built the writer that
 * holds it when it was built now (released here), shown as for Passes. */
void DeliverStandard(Connection *c, SearchAnswer *a, unsigned char *body, size_t length,
                     EntryWriter *built, uint64_t shown) {
    ServedEntry e;
    if (!ReadServedEntry(body, length, &e) || !Passes(a, &e, shown)) {
        if (built) EntryWriterRelease(built);
        return;
    }
    if (!a->page) {
        int limit = a->request->sizeLimit;
        if (limit > 0 && a->sent >= limit) {
            a->sizeExceeded = 1;
            a->stop = 1;
            if (built) EntryWriterRelease(built);
            return;
        }
        a->sent++;
    }
    if (PolicyKeepsEntries(&a->policy)) {
        if (a->page) {
            Collect(c, a, &e, body, length);
        } else if (built) {
            QueueEntry(c, built);
            return;
        } else {
            SendKeptUserEntry(c, a->messageID, body, length);
        }
        if (built) EntryWriterRelease(built);
        return;
    }
    EntryWriter rewritten;
    WriteServedEntry(&rewritten, a->messageID, &e, &a->policy);
    if (a->page) {
        size_t shownLength = 0;
        if (EntryWriterMessage(&rewritten, &shownLength))
            Collect(c, a, &e, EntryWriterBody(&rewritten, &shownLength), shownLength);
        EntryWriterRelease(&rewritten);
    }
    /* e points into the entry as built: it goes only now. */
    if (built) EntryWriterRelease(built);
    if (a->page) return;
    EntryWriterAdopt(&rewritten, &c->pendingBlock);
    QueueEntry(c, &rewritten);
}

/* One built entry, in either mode. */
void DeliverBuilt(Connection *c, SearchAnswer *a, EntryWriter *w, uint64_t shown) {
    if (!a->standard) {
        QueueEntry(c, w);
        return;
    }
    size_t length = 0;
    if (!EntryWriterMessage(w, &length)) {
        EntryWriterRelease(w);
        return;
    }
    unsigned char *body = (unsigned char *)EntryWriterBody(w, &length);
    DeliverStandard(c, a, body, length, w, shown);
}

/* The directory part: every distinct candidate that is found and not
 * declined. */
void AnswerDirectory(Connection *c, SearchAnswer *a) {
    /* The standard mode's list is distinct already. */
    if (!a->standard) RemoveDuplicates(c->candidates, c->candidateCount);

    /* One scratch structure serves every entry of the search; it is
     * recorded on the connection so that a failed write, which ends the
     * thread inside an entry's queueing, still releases it. */
    DDBValueStruct scratchValues;
    DDBValueStruct *scratch = DDBInitValueStruct(nullptr, &scratchValues);
    if (!scratch) return;
    c->pendingValues = scratch;
    /* A thread that ends inside the scope (a failed write) gives its
     * directory connection back at its end. */
    int scoped = DDBBeginReadScope();
    const char *baseDN = a->domain;
    /* Kept entries serve the searches whose answer does not depend on more
     * than the base (entry_cache.h); a search that declines every
     * directory entry for want of a base builds none. */
    int haveBase = baseDN && baseDN[0];
    int keeping =
        scoped && c->indexGeneration && EntryCacheEnabled() && (haveBase || !LDAPRequireBaseDN);
    EntryCacheKey key;
    memset(&key, 0, sizeof key);
    if (keeping) {
        key.index = IndexGenerationNumber(c->indexGeneration);
        key.settings = EntrySettingsStamp();
    }
    unsigned char kept[ENTRY_FRAME_ROOM + ENTRY_CACHE_BODY_MAX];

    /* The DN file is read for a batch of candidates under one pooled
     * handle, given back before any entry is sent: the candidates at
     * positions looked[0..lookedCount) of the list, in order, and their
     * records in batch[0..found), in the same order, those not in the file
     * left out.  With entries kept, a batch holds the candidates met from a
     * miss on that are not kept, so that the kept ones cost no lookup. */
    DNRecord batch[DN_LOOKUP_BATCH];
    unsigned int batchUIDs[DN_LOOKUP_BATCH];
    int looked[DN_LOOKUP_BATCH];
    int lookedCount = 0, lookedAt = 0, found = 0, used = 0;
    int sinceSnapshot = 0;
    int unreadable = 0;
    /* The snapshot's generation, asked for once per run of entries: 0 when
     * it is to be asked for again (a new run, a directory read, which may
     * begin a new snapshot, or a write that let the snapshot go). */
    uint64_t generation = 0;
    unsigned letGoSeen = ReadScopesLetGo;
    for (int i = 0; i < c->candidateCount && !a->stop; i++) {
        unsigned int uid = c->candidates[i];
        if (uid == 0) continue;
        if (scoped && ++sinceSnapshot > ENTRIES_PER_SNAPSHOT) {
            DDBReleaseReadScope();
            sinceSnapshot = 1;
            generation = 0;
        }
        if (keeping) {
            if (generation == 0 || letGoSeen != ReadScopesLetGo) {
                generation = DDBReadScopeGeneration();
                letGoSeen = ReadScopesLetGo;
            }
            /* The slots of a candidate a few places on are fetched from
             * memory while this one is sent. */
            if (i + ENTRY_PREFETCH_AHEAD < c->candidateCount) {
                EntryCacheKey ahead = key;
                ahead.uid = c->candidates[i + ENTRY_PREFETCH_AHEAD];
                EntryCachePrefetch(&ahead);
            }
            key.uid = uid;
            key.generation = generation;
            size_t length = 0;
            int known = EntryCacheFetch(&key, baseDN, kept + ENTRY_FRAME_ROOM, ENTRY_CACHE_BODY_MAX,
                                        &length);
            if (known == ENTRY_CACHE_FOUND) {
                if (a->standard) {
                    uint64_t shown = RecallShown(&key);
                    if (shown == 0) {
                        shown = LookUpShown(c, uid);
                        RememberShown(&key, shown);
                        generation = 0;
                    }
                    DeliverStandard(c, a, kept + ENTRY_FRAME_ROOM, length, nullptr, shown);
                } else
                    SendKeptUserEntry(c, a->messageID, kept + ENTRY_FRAME_ROOM, length);
                continue;
            }
            if (known == ENTRY_CACHE_DECLINED) continue;
        }
        while (lookedAt < lookedCount && looked[lookedAt] < i) lookedAt++;
        if (lookedAt == lookedCount || looked[lookedAt] != i) {
            /* A new batch: this candidate and the next ones that will have
             * to be built, as far as DN_LOOKUP_AHEAD. */
            lookedCount = 0;
            for (int j = i;
                 j < c->candidateCount && lookedCount < DN_LOOKUP_BATCH && j < i + DN_LOOKUP_AHEAD;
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
            found = LookUpObjectNames(&c->indexGeneration, batchUIDs, lookedCount, &next, batch,
                                      DN_LOOKUP_BATCH);
            if (found < 0) break; /* stopping, or no handle to be had */
            lookedAt = 0;
            used = 0;
        }
        /* The records of the candidates of the batch answered from the
         * cache meanwhile are stepped over. */
        int k = used;
        while (k < found && ReadLittleEndian32((const unsigned char *)&batch[k].UID) != uid) k++;
        if (k == found) continue; /* not in the DN file */
        used = k + 1;
        EntryWriter w;
        char target[DDB_MAX_NAME];
        /* The entry is kept for the snapshot its reads see. */
        if (keeping) key.generation = DDBReadScopeGeneration();
        generation = 0;
        key.dn = batch[k].DN; /* the objects a kept entry follows (entry_cache.h) */
        int built = BuildUserEntry(c, a->messageID, batch[k].DN, baseDN, scratch,
                                   keeping ? &key : nullptr, &w, target);
        if (built == USER_ENTRY_UNREADABLE) unreadable++;
        if (built != 1) continue;
        uint64_t shown = FoldedNameHash(target);
        if (keeping) RememberShown(&key, shown);
        DeliverBuilt(c, a, &w, shown);
    }
    if (scoped) DDBEndReadScope();
    /* The search still answers with what it could read safely; one line
     * per search, not one per entry, so that a broken database does not
     * flood the log. */
    if (unreadable > 0) {
        char peer[PEER_TEXT_SIZE];
        FormatPeerAddress(&c->peer, peer);
        syslog(LOG_ERR, "[%s] Directory unreadable: %d entries left out of a search", peer,
               unreadable);
    }
    c->pendingValues = nullptr;
    DDBDestroyValueStruct(scratch);
}

void AnswerPersonal(Connection *c, SearchAnswer *a) {
    if (!a->standard) RemoveDuplicates(c->personalCandidates, c->personalCount);
    for (int i = 0; i < c->personalCount && !a->stop; i++) {
        unsigned int number = c->personalCandidates[i];
        if (number == 0 || number > c->personalBook->count) continue;
        EntryWriter w;
        BuildPersonalEntry(c, a->messageID, c->personalBook->values[number - 1], &w);
        DeliverBuilt(c, a, &w, 0);
    }
}

/* Orders the collected entries by their place (a few hundred at most). */
void SortCollected(SearchAnswer *a) {
    for (int i = 1; i < a->collectedCount; i++) {
        CollectedEntry moving = a->collected[i];
        int j = i - 1;
        while (j >= 0) {
            const CollectedEntry *e = &a->collected[j];
            size_t n = e->keyLength < moving.keyLength ? e->keyLength : moving.keyLength;
            int order = memcmp(a->block + e->keyAt, a->block + moving.keyAt, n);
            if (order < 0 || (order == 0 && e->keyLength <= moving.keyLength)) break;
            a->collected[j + 1] = a->collected[j];
            j--;
        }
        a->collected[j + 1] = moving;
    }
}

/* The result code of what the answer came to (standard mode), sent
 * entries sent in all (over all the pages of a paged search). */
int ResultCode(const SearchAnswer *a, int sent) {
    if (a->sizeExceeded) return LDAP_RESULT_SIZE_LIMIT_EXCEEDED;
    const SearchBase *b = a->base;
    if (!b->known || (b->namesEntry && !a->entryFound) ||
        (!b->namesEntry && a->request->scope == LDAP_SEARCH_SCOPE_BASE))
        return LDAP_RESULT_NO_SUCH_OBJECT;
    if (a->cut) {
        /* The client's own limit, reached, would have cut the answer too. */
        int limit = a->request->sizeLimit;
        if (limit > 0 && sent >= limit) return LDAP_RESULT_SIZE_LIMIT_EXCEEDED;
        return LDAP_RESULT_ADMIN_LIMIT_EXCEEDED;
    }
    return LDAP_RESULT_SUCCESS;
}

/* Sends the page of a paged standard search and its done message. */
void FinishPage(Connection *c, SearchAnswer *a) {
    SearchPaging *s = c->paging;
    SortCollected(a);
    int limit = a->request->sizeLimit;
    int room = a->page->size;
    if (limit > 0 && s && limit - s->sent < room) room = limit - s->sent;
    if (room < 0) room = 0;
    int count = a->collectedCount < room ? a->collectedCount : room;
    /* The block goes with the connection should a write end the thread. */
    c->pendingBlock = a->block;
    for (int i = 0; i < count; i++) {
        CollectedEntry *e = &a->collected[i];
        size_t length = 0;
        unsigned char *message =
            EntryWriterFrame(a->block + e->bodyAt, e->bodyLength, a->messageID, &length);
        QueueOutput(c, message, (int)length);
    }
    c->pendingBlock = nullptr;
    int more = a->collectedCount > count;
    if (more && limit > 0 && s && s->sent + count >= limit) {
        /* sizeLimit, counted over all the pages, has cut the answer. */
        a->sizeExceeded = 1;
        more = 0;
    }
    if (s && count > 0) {
        const CollectedEntry *last = &a->collected[count - 1];
        memcpy(s->place, a->block + last->keyAt, last->keyLength);
        s->placeLength = last->keyLength;
        s->sent += count;
        s->index = IndexGenerationNumber(nullptr);
    }
    SendStandardPageDone(c, a->messageID,
                         more ? LDAP_RESULT_SUCCESS : ResultCode(a, s ? s->sent : count), more);
}

}  // namespace

void BeginDefaultAnswer(SearchAnswer *a, int messageID, const char *domain) {
    a->messageID = messageID;
    a->standard = 0;
    a->domain = domain;
    a->request = nullptr;
    a->base = nullptr;
    a->page = nullptr;
    a->stop = 0;
}

void BeginStandardAnswer(SearchAnswer *a, int messageID, const SearchRequest *r,
                         const SearchBase *b, const SearchPage *page) {
    a->messageID = messageID;
    a->standard = 1;
    a->domain = b->domain;
    a->request = r;
    a->base = b;
    a->policy.attributes = r->attributes;
    a->policy.typesOnly = r->typesOnly;
    a->policy.suffix = b->suffix;
    a->policy.suffixLength = b->suffixLength;
    a->page = page && page->paged ? page : nullptr;
    a->sent = 0;
    a->sizeExceeded = 0;
    a->cut = 0;
    a->entryFound = 0;
    a->stop = 0;
    memset(a->shown, 0, sizeof a->shown);
    a->block = nullptr;
    a->blockUsed = 0;
    a->blockSize = 0;
    a->collectedCount = 0;
}

void AnswerCandidates(Connection *c, SearchAnswer *a) {
    if (c->candidates && c->candidateCount > 0) AnswerDirectory(c, a);
    /* The index is read no more in this search. */
    LetGoIndexGeneration(&c->indexGeneration);
    if (c->personalCount > 0 && c->personalBook && c->personalCandidates) AnswerPersonal(c, a);
}

void FinishStandardAnswer(Connection *c, SearchAnswer *a) {
    if (a->page)
        FinishPage(c, a);
    else
        SendSearchDone(c, a->messageID, ResultCode(a, a->sent));
    free(a->block);
    a->block = nullptr;
}
