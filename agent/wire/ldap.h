/*
 * ldap.h - the LDAP wire constants the agent reads and writes: BER tag
 * octets, protocol operation tags, result codes, object identifiers and the
 * sizes of the protocol's own buffers.  Defined here once; every protocol
 * file takes them from here.
 *
 * Tags are whole identifier octets (class, constructed bit and number
 * together): the agent only meets single-octet tags.  The names keep clear
 * of libldap's own (LDAP_FILTER_AND, LDAP_SCOPE_BASE, ...), which tests and
 * tools include beside these.
 */
#ifndef PINDAR_LDAP_H
#define PINDAR_LDAP_H

/* Universal tags. */
#define LDAP_TAG_BOOLEAN 0x01
#define LDAP_TAG_INTEGER 0x02
#define LDAP_TAG_OCTET_STRING 0x04
#define LDAP_TAG_ENUMERATED 0x0a
#define LDAP_TAG_SEQUENCE 0x30
#define LDAP_TAG_SET 0x31

/* Protocol operations: requests. */
#define LDAP_TAG_BIND_REQUEST 0x60
#define LDAP_TAG_UNBIND_REQUEST 0x42
#define LDAP_TAG_SEARCH_REQUEST 0x63
#define LDAP_TAG_MODIFY_REQUEST 0x66
#define LDAP_TAG_ADD_REQUEST 0x68
#define LDAP_TAG_DELETE_REQUEST 0x4a
#define LDAP_TAG_MODIFY_DN_REQUEST 0x6c
#define LDAP_TAG_COMPARE_REQUEST 0x6e
#define LDAP_TAG_ABANDON_REQUEST 0x50
#define LDAP_TAG_EXTENDED_REQUEST 0x77

/* Protocol operations: responses. */
#define LDAP_TAG_BIND_RESPONSE 0x61
#define LDAP_TAG_SEARCH_ENTRY 0x64
#define LDAP_TAG_SEARCH_DONE 0x65
#define LDAP_TAG_MODIFY_RESPONSE 0x67
#define LDAP_TAG_ADD_RESPONSE 0x69
#define LDAP_TAG_DELETE_RESPONSE 0x6b
#define LDAP_TAG_MODIFY_DN_RESPONSE 0x6d
#define LDAP_TAG_COMPARE_RESPONSE 0x6f
#define LDAP_TAG_EXTENDED_RESPONSE 0x78

/* Context tags inside operations. */
#define LDAP_TAG_AUTH_SIMPLE 0x80      /* BindRequest authentication: simple */
#define LDAP_TAG_MESSAGE_CONTROLS 0xa0 /* LDAPMessage [0] Controls */
#define LDAP_TAG_EXTENDED_NAME 0x80    /* ExtendedRequest requestName [0] */
#define LDAP_TAG_EXTENDED_VALUE 0x81   /* ExtendedRequest requestValue [1] */
#define LDAP_TAG_RESPONSE_NAME 0x8a    /* ExtendedResponse responseName [10] */
#define LDAP_TAG_RESPONSE_VALUE 0x8b   /* ExtendedResponse responseValue [11] */

/* Filter choices, and the components of a substrings filter. */
#define LDAP_TAG_FILTER_AND 0xa0
#define LDAP_TAG_FILTER_OR 0xa1
#define LDAP_TAG_FILTER_NOT 0xa2
#define LDAP_TAG_FILTER_EQUALITY 0xa3
#define LDAP_TAG_FILTER_SUBSTRINGS 0xa4
#define LDAP_TAG_FILTER_PRESENT 0x87
#define LDAP_TAG_SUBSTRING_INITIAL 0x80
#define LDAP_TAG_SUBSTRING_ANY 0x81
#define LDAP_TAG_SUBSTRING_FINAL 0x82

/* Search scopes. */
#define LDAP_SEARCH_SCOPE_BASE 0

/* Result codes the agent sends. */
#define LDAP_RESULT_SUCCESS 0
#define LDAP_RESULT_OPERATIONS_ERROR 1
#define LDAP_RESULT_PROTOCOL_ERROR 2
#define LDAP_RESULT_SIZE_LIMIT_EXCEEDED 4
#define LDAP_RESULT_AUTH_METHOD_NOT_SUPPORTED 7
#define LDAP_RESULT_ADMIN_LIMIT_EXCEEDED 11
#define LDAP_RESULT_UNAVAILABLE_CRITICAL_EXTENSION 12
#define LDAP_RESULT_NO_SUCH_OBJECT 32
#define LDAP_RESULT_INVALID_CREDENTIALS 49
#define LDAP_RESULT_INSUFFICIENT_ACCESS 50
#define LDAP_RESULT_UNAVAILABLE 52
#define LDAP_RESULT_UNWILLING_TO_PERFORM 53

/* Object identifiers of the extended operations and controls the agent
 * knows. */
#define LDAP_OID_NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036"
#define LDAP_OID_START_TLS "1.3.6.1.4.1.1466.20037"
#define LDAP_OID_WHO_AM_I "1.3.6.1.4.1.4203.1.11.3"
#define LDAP_OID_PAGED_RESULTS "1.2.840.113556.1.4.319"

/* Largest message ID: LDAP message IDs are 0 to 2^31 - 1. */
#define LDAP_MAX_MESSAGE_ID 0x7fffffff

/* Size of the per-connection search base buffer (255 characters + NUL). */
#define BASE_DN_SIZE 256
/* Longest search term (bytes, without terminator). */
#define SEARCH_TERM_MAX 255
/* Holds the bind name, then the password: at most 1023 bytes of either. */
#define BIND_TEXT_SIZE 1024

#endif
