/*
 * search_base.h - what a search's baseObject does to the connection's
 * search base (the mail domain that directory entries are restricted to).
 * Runs on the connection's own thread.
 */
#ifndef PINDAR_SEARCH_BASE_H
#define PINDAR_SEARCH_BASE_H

#include <stddef.h>

/* Fills baseDN (BASE_DN_SIZE bytes) from a baseObject of length bytes, but
 * only while baseDN is empty: the first base that names a domain stays in
 * force for the connection.  A base without "=" is a mail domain (cut to
 * 255 bytes, ended by a NUL in it).  A base made only of dc= parts names
 * the domain they spell (dc=acme,dc=example: acme.example).  Any other
 * base in DN form (c=us, o=ACME, cn=ksmit) restricts nothing and leaves
 * baseDN empty. */
void TakeSearchBase(char *baseDN, const unsigned char *value, int length);

/* Writes to domain (size bytes) the domain that dn (length bytes) spells
 * when it is made only of dc= parts, one value each (RFC 2247).  1 when it
 * is, 0 otherwise (domain then empty). */
int DomainFromDNComponents(const char *dn, size_t length, char *domain, size_t size);

#endif
