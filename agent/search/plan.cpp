// The candidates of a search: the default mode's terms, the standard
// mode's index keys (plan.h).
#include "search/plan.h"

#include <string.h>

#include "globals.h"
#include "messaging.h"
#include "search/candidates.h"
#include "search/shown_users.h"
#include "store/name_keys.h"
#include "store/name_lookup.h"
#include "text.h"

/* Index keys of one plan at most; a filter that needs more is answered
 * from every name, as an unindexable one is. */
#define PLAN_KEY_MAX 32
/* Names one scan reads at most. */
#define SCAN_ROOM (INDEX_NAMES_PER_USER * (CANDIDATE_LIST_SIZE + 1))
/* Slots of the table of entry numbers taken: twice the list. */
#define TAKEN_TABLE_SIZE 512

/* What a key is made of. */
enum KeyForm {
    KEY_AS_GIVEN = 1, /* the value */
    KEY_FIRST_WORD,   /* the value up to its first blank */
    KEY_LOCAL_WORD,   /* the value up to its first "." "@" "_" "-" "+" or blank */
    KEY_MAIL_OWNER,   /* the short name of the user the address belongs to */
    KEY_LOCAL_PART,   /* the value before its "@", when it has one */
};

namespace {

struct PlanKey {
    const char *text;
    int length;
    int exact;
    int form;
};

struct Plan {
    PlanKey keys[PLAN_KEY_MAX];
    int count;
    int overflow;
    /* A substring not at a value's start is looked up as the start of a
     * name: complete only where it starts a word of one. */
    int approximate;
};

int Indexed(int attribute) {
    return attribute == FILTER_ATTRIBUTE_CN || attribute == FILTER_ATTRIBUTE_SN ||
           attribute == FILTER_ATTRIBUTE_GIVEN_NAME || attribute == FILTER_ATTRIBUTE_UID ||
           attribute == FILTER_ATTRIBUTE_MAIL;
}

int HasNul(const char *text, int length) { return memchr(text, 0, (size_t)length) != nullptr; }

/* What a node's keys cost (the names they may read, roughly), -1 when it
 * has no keys that cover all its matches. */
int NodeCost(const SearchFilter *f, int index) {
    const FilterNode *n = &f->nodes[index];
    switch (n->kind) {
        case FILTER_EQUALITY:
            if (!Indexed(n->attribute)) return -1;
            return HasNul(n->value, n->length) ? 0 : 1;
        case FILTER_SUBSTRINGS: {
            if (!Indexed(n->attribute) || n->pieceCount == 0) return -1;
            for (int i = 0; i < n->pieceCount; i++)
                if (HasNul(f->pieces[n->piece + i].value, f->pieces[n->piece + i].length)) return 0;
            const FilterPiece *first = &f->pieces[n->piece];
            if (first->length == 0) return -1;
            return first->length < 3 ? 40 : 10;
        }
        case FILTER_AND: {
            int best = -1;
            for (int child = n->child; child >= 0; child = f->nodes[child].next) {
                int cost = NodeCost(f, child);
                if (cost >= 0 && (best < 0 || cost < best)) best = cost;
            }
            return best;
        }
        case FILTER_OR: {
            int total = 0;
            for (int child = n->child; child >= 0; child = f->nodes[child].next) {
                int cost = NodeCost(f, child);
                if (cost < 0) return -1;
                total += cost;
            }
            return total;
        }
        default:
            return -1;
    }
}

void AddKey(Plan *p, const char *text, int length, int exact, int form) {
    /* The same key twice reads the same names twice: mail clients ask for
     * one prefix on cn, givenName, sn and mail at once. */
    for (int i = 0; i < p->count; i++) {
        const PlanKey *k = &p->keys[i];
        if (k->length == length && k->exact == exact && k->form == form &&
            SameIgnoringCase(k->text, text, (size_t)length))
            return;
    }
    if (p->count >= PLAN_KEY_MAX) {
        p->overflow = 1;
        return;
    }
    p->keys[p->count++] = {text, length, exact, form};
}

/* The keys of a node whose cost is not -1. */
void AddNodeKeys(const SearchFilter *f, int index, Plan *p) {
    const FilterNode *n = &f->nodes[index];
    switch (n->kind) {
        case FILTER_EQUALITY:
            if (HasNul(n->value, n->length)) return;  // matches no stored value
            AddKey(p, n->value, n->length, 1, KEY_AS_GIVEN);
            if (n->attribute == FILTER_ATTRIBUTE_CN)
                AddKey(p, n->value, n->length, 1, KEY_FIRST_WORD);
            if (n->attribute == FILTER_ATTRIBUTE_MAIL) {
                AddKey(p, n->value, n->length, 1, KEY_MAIL_OWNER);
                AddKey(p, n->value, n->length, 1, KEY_LOCAL_PART);
            }
            return;
        case FILTER_SUBSTRINGS: {
            if (NodeCost(f, index) == 0) return;
            const FilterPiece *first = &f->pieces[n->piece];
            if (first->kind != LDAP_TAG_SUBSTRING_INITIAL) p->approximate = 1;
            AddKey(p, first->value, first->length, 0, KEY_AS_GIVEN);
            if (n->attribute == FILTER_ATTRIBUTE_MAIL)
                AddKey(p, first->value, first->length, 0, KEY_LOCAL_WORD);
            return;
        }
        case FILTER_AND: {
            int best = -1, bestCost = -1;
            for (int child = n->child; child >= 0; child = f->nodes[child].next) {
                int cost = NodeCost(f, child);
                if (cost >= 0 && (best < 0 || cost < bestCost)) {
                    best = child;
                    bestCost = cost;
                }
            }
            if (best >= 0) AddNodeKeys(f, best, p);
            return;
        }
        case FILTER_OR:
            for (int child = n->child; child >= 0; child = f->nodes[child].next)
                AddNodeKeys(f, child, p);
            return;
        default:
            return;
    }
}

/* The text of key k into term (SEARCH_TERM_MAX + 1 bytes); 0 when the
 * key stands for no name. */
int KeyText(const PlanKey *k, char *term) {
    int length = k->length < SEARCH_TERM_MAX ? k->length : SEARCH_TERM_MAX;
    memcpy(term, k->text, (size_t)length);
    term[length] = 0;
    switch (k->form) {
        case KEY_FIRST_WORD: {
            size_t word = strcspn(term, " ");
            if ((int)word == length) return 0;  // the same as the value itself
            term[word] = 0;
            break;
        }
        case KEY_LOCAL_WORD: {
            size_t word = strcspn(term, ".@_-+ ");
            if ((int)word == length) return 0;
            term[word] = 0;
            break;
        }
        case KEY_LOCAL_PART: {
            char *at = strchr(term, '@');
            if (!at) return 0;
            *at = 0;
            break;
        }
        case KEY_MAIL_OWNER: {
            /* A stored address leads to its user (MSGFindUser knows the
             * addresses); the short name is what the index holds. */
            char userName[DDB_MAX_NAME];
            unsigned int address = 0;
            if (!MSGFindUser(term, userName, nullptr, &address, nullptr)) return 0;
            userName[DDB_MAX_NAME - 1] = 0;
            const char *slash = strrchr(userName, '\\');
            CopyText(term, SEARCH_TERM_MAX + 1, slash ? slash + 1 : userName);
            break;
        }
        default:
            break;
    }
    return term[0] != 0 || !k->exact;
}

struct Taken {
    unsigned int slots[TAKEN_TABLE_SIZE];
};

/* 1 when number is new to the table (and now in it). */
int Take(Taken *t, unsigned int number) {
    static_assert(TAKEN_TABLE_SIZE >= 2 * CANDIDATE_LIST_SIZE, "the table must stay half empty");
    unsigned int slot = (number * 2654435761u) & (TAKEN_TABLE_SIZE - 1);
    while (t->slots[slot] != 0) {
        if (t->slots[slot] == number) return 0;
        slot = (slot + 1) & (TAKEN_TABLE_SIZE - 1);
    }
    t->slots[slot] = number;
    return 1;
}

/* Appends the distinct users term leads to; returns 1 when they did not
 * all fit (or could not all be seen). */
int ScanKey(Connection *c, Taken *taken, const char *term, int exact) {
    unsigned int names[SCAN_ROOM];
    NameVisibility visible;
    SearchVisibility(c, &visible);
    int found = ScanIndexForTerm(&c->indexGeneration, term, exact, names, SCAN_ROOM, &visible);
    /* A prefix finds each user once, at most NAME_LOOKUP_ROOM_MAX of them:
     * a full list may have left some out. */
    int cut = found >= SCAN_ROOM || (!exact && term[0] && found >= NAME_LOOKUP_ROOM_MAX);
    for (int i = 0; i < found; i++) {
        if (names[i] == 0 || !Take(taken, names[i])) continue;
        if (c->candidateCount >= CANDIDATE_LIST_SIZE) return 1;
        c->candidates[c->candidateCount++] = names[i];
    }
    return cut;
}

/* Every user, when the index holds no more than the list does: a small
 * directory answers a substring inside a word completely.  A larger one
 * is left to the keys (the list is not cut for it). */
void AddEveryoneIfFew(Connection *c, Taken *taken) {
    unsigned int names[SCAN_ROOM];
    int found = ScanIndexForTerm(&c->indexGeneration, "", 0, names, SCAN_ROOM, nullptr);
    if (found >= SCAN_ROOM) return;
    Taken all = *taken;
    int count = c->candidateCount;
    for (int i = 0; i < found; i++) {
        if (names[i] == 0 || !Take(&all, names[i])) continue;
        if (count >= CANDIDATE_LIST_SIZE) return;
        c->candidates[count++] = names[i];
    }
    *taken = all;
    c->candidateCount = count;
}

/* 1 when node i of f is a substrings node whose typo flag MarkTypoNodes
 * decides: one piece, not final, of a term's length, on a name. */
int TypoCandidate(const SearchFilter *f, int i) {
    const FilterNode *n = &f->nodes[i];
    if (n->kind != FILTER_SUBSTRINGS || !Indexed(n->attribute) || n->pieceCount != 1) return 0;
    const FilterPiece *piece = &f->pieces[n->piece];
    return piece->kind != LDAP_TAG_SUBSTRING_FINAL && piece->length <= SEARCH_TERM_MAX &&
           !HasNul(piece->value, piece->length);
}

/* The node before i that MarkTypoNodes decided for the same word (mail
 * clients ask for one prefix on four attributes), -1 for none. */
int EarlierSameWord(const SearchFilter *f, int i) {
    const FilterPiece *piece = &f->pieces[f->nodes[i].piece];
    for (int k = 0; k < i; k++) {
        if (!TypoCandidate(f, k)) continue;
        const FilterPiece *other = &f->pieces[f->nodes[k].piece];
        if (other->length == piece->length &&
            SameIgnoringCase(other->value, piece->value, (size_t)piece->length))
            return k;
    }
    return -1;
}

/* Marks the substrings nodes whose one piece the index answers with the
 * names one typing error away (store/name_lookup.h: a word of at least
 * TYPO_LETTERS_MIN letters, and nobody the client may see found): the
 * filter takes those names for them (search/evaluate.h).  A term that
 * finds anyone shown gets no guesses. */
void MarkTypoNodes(Connection *c, SearchFilter *f) {
    if (LoadShared(&TypoMatches) <= 0) return;
    NameVisibility visible;
    SearchVisibility(c, &visible);
    for (int i = 0; i < f->nodeCount; i++) {
        if (!TypoCandidate(f, i)) continue;
        FilterNode *n = &f->nodes[i];
        const FilterPiece *piece = &f->pieces[n->piece];
        /* The index is asked once per word. */
        int same = EarlierSameWord(f, i);
        if (same >= 0) {
            n->typo = f->nodes[same].typo;
            continue;
        }
        char term[SEARCH_TERM_MAX + 1];
        memcpy(term, piece->value, (size_t)piece->length);
        term[piece->length] = 0;
        n->typo = NameTermTakesTypos(&c->indexGeneration, term, &visible);
    }
}

/* Terms of one default-mode search whose lookups are remembered; a
 * filter of more distinct terms looks the later ones up each time. */
#define REMEMBERED_TERMS 16

/* Where the lists got the candidates of a term looked up once. */
struct CollectedTerm {
    const FilterNode *node;
    int directoryAt, directoryCount;
    int personalAt, personalCount;
};

/* Appends the first candidates of list[from, from + count) again, as many
 * as the room left takes. */
void CollectAgain(unsigned int *list, int *used, int from, int count) {
    int room = CANDIDATE_LIST_SIZE - *used;
    int n = count < room ? count : room;
    if (n <= 0) return;
    memmove(list + *used, list + from, (size_t)n * sizeof *list);
    *used += n;
}

}  // namespace

void CollectDefaultCandidates(Connection *c, const SearchFilter *f) {
    /* A term met again (mail clients ask for one prefix on cn, givenName,
     * sn and mail) collects what its first lookup collected, without
     * reading the index again: on the generation the search holds, a term
     * finds the same users in the same order, of which a lookup appends as
     * many as the room left takes, and so does the personal book's match. */
    CollectedTerm remembered[REMEMBERED_TERMS];
    int rememberedCount = 0;
    /* Nodes are made in walk order: the terms come in the order met. */
    for (int i = 0; i < f->nodeCount; i++) {
        const FilterNode *n = &f->nodes[i];
        if (n->kind != FILTER_SUBSTRINGS || !n->term) continue;
        if (HasNul(n->term, n->termLength)) continue;
        const CollectedTerm *earlier = nullptr;
        for (int k = 0; k < rememberedCount && !earlier; k++) {
            const FilterNode *m = remembered[k].node;
            if (m->termLength == n->termLength &&
                memcmp(m->term, n->term, (size_t)n->termLength) == 0)
                earlier = &remembered[k];
        }
        if (earlier) {
            if (c->candidates)
                CollectAgain(c->candidates, &c->candidateCount, earlier->directoryAt,
                             earlier->directoryCount);
            if (c->personalBook && c->personalCandidates)
                CollectAgain(c->personalCandidates, &c->personalCount, earlier->personalAt,
                             earlier->personalCount);
            continue;
        }
        CollectedTerm now = {n, c->candidateCount, 0, c->personalCount, 0};
        char term[SEARCH_TERM_MAX + 1];
        memcpy(term, n->term, (size_t)n->termLength);
        term[n->termLength] = 0;
        CollectCandidates(c, term);
        now.directoryCount = c->candidateCount - now.directoryAt;
        now.personalCount = c->personalCount - now.personalAt;
        if (rememberedCount < REMEMBERED_TERMS) remembered[rememberedCount++] = now;
    }
}

int CollectStandardCandidates(Connection *c, SearchRequest *r, const SearchBase *b) {
    /* Every personal entry, whatever the base's domain (personal entries
     * are in none); the filter decides. */
    DDBValueStruct *book = c->personalBook;
    if (book && c->personalCandidates && b->known) {
        for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++)
            if (book->values[i]) c->personalCandidates[c->personalCount++] = i + 1;
    }
    if (!c->candidates || !b->known) return 0;

    Plan plan;
    plan.count = 0;
    plan.overflow = 0;
    plan.approximate = 0;
    int everything = 0;
    if (b->namesEntry) {
        AddKey(&plan, b->entry, (int)b->entryLength, 1, KEY_AS_GIVEN);
    } else if (r->filter.root < 0 || NodeCost(&r->filter, r->filter.root) < 0) {
        everything = 1;
    } else {
        AddNodeKeys(&r->filter, r->filter.root, &plan);
        everything = plan.overflow;
    }

    MarkTypoNodes(c, &r->filter);
    Taken taken;
    memset(&taken, 0, sizeof taken);
    if (everything) return ScanKey(c, &taken, "", 0);
    int cut = 0;
    for (int i = 0; i < plan.count; i++) {
        char term[SEARCH_TERM_MAX + 1];
        if (!KeyText(&plan.keys[i], term)) continue;
        cut |= ScanKey(c, &taken, term, plan.keys[i].exact);
    }
    if (plan.approximate && !cut) AddEveryoneIfFew(c, &taken);
    return cut;
}
