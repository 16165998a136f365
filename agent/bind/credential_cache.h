/*
 * credential_cache.h - credentials verified a moment ago.
 *
 * Mail clients open a connection and bind for every lookup, and each bind
 * would pay the full password hash again.  This process remembers, for a
 * few minutes, that a user's password was verified: under a keyed digest
 * of the user's full name and the password (HMAC-SHA-256 with a random key
 * made at start and never written anywhere), never the password itself,
 * together with the user's directory stamp (DDBGetObjectStamp).  A bind
 * that brings the same name and password again while the stamp is the same
 * is good without the hash; any change to the user's entry (a new
 * password, the account disabled) changes the stamp and drops the record.
 *
 * Fixed table; any thread; one mutex (credential_cache.cpp), held for
 * table steps only.
 */
#ifndef PINDAR_CREDENTIAL_CACHE_H
#define PINDAR_CREDENTIAL_CACHE_H

#include "directory.h"

/* How long a verified credential is remembered, by default. */
#define DEFAULT_CREDENTIAL_SECONDS 300

/* Seconds a verified credential is remembered; 0 turns the record off.
 * Set at start from VELMORA_BIND_CACHE_SECONDS (ReadCredentialCacheSetting)
 * and read without a lock afterwards. */
extern int CredentialCacheSeconds;
/* Takes VELMORA_BIND_CACHE_SECONDS from the environment when it is a
 * number from 0 to 3600; otherwise the default stays. */
void ReadCredentialCacheSetting(void);

/* 1 when password was verified for userName less than
 * CredentialCacheSeconds ago and the user's stamp is still stamp.  A
 * record whose stamp differs is dropped. */
int CredentialCacheHit(const char *userName, const char *password,
                       const unsigned char stamp[DDB_STAMP_SIZE]);
/* Remembers that password was just verified for userName with this stamp. */
void CredentialCacheStore(const char *userName, const char *password,
                          const unsigned char stamp[DDB_STAMP_SIZE]);
/* Forgets every record (tests). */
void CredentialCacheClear(void);

#endif
