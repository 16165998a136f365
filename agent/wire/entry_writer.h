/*
 * entry_writer.h - writes one SearchResultEntry message in DER (shortest
 * lengths, as liblber's LBER_USE_DER writes them) straight into a buffer.
 *
 * A search sends hundreds of entries; building each through a liblber
 * element cost an allocation per element and per growth and a pass over
 * every nested sequence to fix its length.  Here the lengths of an
 * attribute are known when it is added (its type and value are), so each
 * attribute is written once where it stays; only the three outer headers
 * (LDAPMessage, SearchResultEntry, the attribute list) wait for the end,
 * and are written into the room kept in front of the attributes.
 *
 * The bytes live in the record's own buffer (ENTRY_WRITER_LOCAL_SIZE, enough
 * for nearly every entry) or, for a larger entry, in a heap block that the
 * writer owns and that *owner (a connection's pendingBlock) names while it
 * is alive, so that a failure ending the thread still frees it.
 *
 * One record per message, used by one thread.
 *
 * Measured against liblber (bench/agent_ber_bench.cpp: an entry of six
 * attributes, the same bytes): 73 ns here, 470 ns with ber_printf and
 * ber_flatten2 in LBER_USE_DER, so the writer stays on the path of every
 * entry sent.
 */
#ifndef PINDAR_ENTRY_WRITER_H
#define PINDAR_ENTRY_WRITER_H

#include <stddef.h>

#define ENTRY_WRITER_LOCAL_SIZE 2048
/* Bytes EntryWriterFrame writes in front of a SearchResultEntry element at
 * most: the LDAPMessage header and the messageID. */
#define ENTRY_FRAME_ROOM 12

struct EntryWriter {
    unsigned char local[ENTRY_WRITER_LOCAL_SIZE];
    unsigned char *bytes; /* local, or the heap block */
    size_t size;          /* bytes available at bytes */
    size_t nameAt;        /* where the objectName element was put */
    size_t nameSize;      /* its tag, length and content */
    size_t listAt;        /* where the attribute list's content starts */
    size_t used;          /* end of what is written */
    size_t bodyAt;        /* where the SearchResultEntry element starts, once finished */
    size_t messageAt;     /* where the message starts, once finished */
    int finished;         /* EntryWriterFinish has closed a whole message */
    int messageID;
    int failed;   /* an allocation failed: the message is not sent */
    void **owner; /* names the heap block while there is one */
};

/* Starts the message: messageID, objectName (copied).  owner may be null
 * (a heap block is then owned by the writer alone).  Always leaves w usable;
 * w->failed is set when the name could not be held. */
void EntryWriterBegin(EntryWriter *w, void **owner, int messageID, const char *objectName,
                      size_t objectNameLength);

/* Adds the attribute type with one value, or with an empty set of values
 * when value is null (typesOnly).  The value is copied as it stands. */
void EntryWriterPut(EntryWriter *w, const char *type, size_t typeLength, const char *value,
                    size_t valueLength);

/* Closes the message and returns its first byte, its length in *length;
 * null when an allocation failed.  The bytes stay valid until
 * EntryWriterRelease. */
const unsigned char *EntryWriterFinish(EntryWriter *w, size_t *length);

/* The SearchResultEntry element (from its [APPLICATION 4] tag to the
 * message's end) of the message EntryWriterFinish has just closed, its
 * length in *length; valid as long as the message's bytes. */
const unsigned char *EntryWriterBody(const EntryWriter *w, size_t *length);

/* The message EntryWriterFinish closed (its length in *length), or null
 * when there is none: not finished, failed or released. */
const unsigned char *EntryWriterMessage(const EntryWriter *w, size_t *length);

/* Makes *owner name w's heap block from now on (nothing when w has none):
 * for a writer begun without an owner that must outlive another. */
void EntryWriterAdopt(EntryWriter *w, void **owner);

/* Writes the LDAPMessage header and the messageID in front of the
 * SearchResultEntry element at body (bodyLength bytes), which must have
 * ENTRY_FRAME_ROOM writable bytes before it: the same bytes as
 * EntryWriterFinish makes of that element.  Returns the message's first
 * byte, its whole length in *length. */
unsigned char *EntryWriterFrame(unsigned char *body, size_t bodyLength, int messageID,
                                size_t *length);

/* Frees the heap block, if any, and clears *owner. */
void EntryWriterRelease(EntryWriter *w);

#endif
