/*
 * pending_inserts.h - the inserts a writer keeps back and puts into its
 * file in key order, all at once.
 *
 * A file whose key allows duplicates cannot refuse an insert (the insertion
 * sequence makes every stored key unique), so an insert that does not make
 * its record current can wait.  Records that arrive in no order cost LMDB
 * a search and a page split here and there for each, and every page of the
 * tree stays in memory, half full, until the commit; the same records put
 * in key order go to the end of the tree (MDB_APPEND), each page filled
 * once and written once.  So the writer keeps them here: each record's
 * encoded key (without its sequence: the records are kept in insertion
 * order, and the sequence of the i-th is the first one's plus i) and its
 * bytes, the zero bytes that pad a record stored as a count.  Flush sorts
 * them by key and sequence and writes them; with commitAsItGoes it commits
 * the writer's transaction every few thousand pages, so that at most that
 * many pages are in memory (the file is not in service until the writer's
 * Close seals it, so a commit part-way shows nobody anything).
 *
 * Thread: the holder of the writer's handle; Flush's sort runs one half
 * on a thread of its own, joined before it returns.
 */
#ifndef VELMORA_BTRIEVE_PENDING_INSERTS_H
#define VELMORA_BTRIEVE_PENDING_INSERTS_H

#include <lmdb.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "record_format.h"

namespace btrieve {

class PendingInserts {
  public:
    /* Keeps one record (length bytes) whose encoded key, without its
     * sequence, is key (keyLength bytes); its sequence is firstSequence()
     * plus the records kept before it.  False when there is no memory for
     * it (nothing kept: the caller inserts it itself). */
    bool Add(const unsigned char *key, size_t keyLength, const unsigned char *record,
             size_t length);
    size_t Count() const { return entries_.size(); }
    /* The sequence of the first record kept; set while Count() is 0. */
    uint64_t firstSequence() const { return firstSequence_; }
    void SetFirstSequence(uint64_t sequence) { firstSequence_ = sequence; }

    /* Puts every record kept into records of *txn in key order and forgets
     * them (also on failure).  With commitAsItGoes the transaction is
     * committed now and then and *txn replaced by a new one of env.  0, or
     * a record-manager status; *txn is then the one to abort. */
    int Flush(MDB_env *env, MDB_txn **txn, MDB_dbi records, bool commitAsItGoes);

  private:
    /* One record: the first twelve bytes of its encoded key (zeros after
     * a shorter one), for the sort, and where it is kept: bit 31 says the
     * key has no more bytes, bits 20-30 are its block, 0-19 its offset. */
    struct Entry {
        uint64_t head;
        uint32_t tail;
        uint32_t where;
    };
    unsigned char *Reserve(size_t bytes, uint32_t *where);
    const unsigned char *At(const Entry &e) const {
        return blocks_[(e.where >> OFFSET_BITS) & BLOCK_MASK].get() + (e.where & OFFSET_MASK);
    }
    static constexpr unsigned OFFSET_BITS = 20;
    static constexpr uint32_t OFFSET_MASK = (1u << OFFSET_BITS) - 1;
    static constexpr uint32_t BLOCK_MASK = (1u << 11) - 1;
    static constexpr uint32_t WHOLE_KEY = 1u << 31;
    bool Before(const Entry &a, const Entry &b) const;
    void Sort();
    void Clear();

    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    size_t blockUsed_ = 0;
    uint64_t firstSequence_ = 0;
};

}  // namespace btrieve

#endif
