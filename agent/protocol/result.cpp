// LDAPResult-shaped responses: the BindResponse and SearchResultDone that end
// the operations the agent performs, and the refusals of those it does not.
#include "protocol/result.h"

#include <string.h>

/* Request tags of the operations the agent does not perform but whose
 * clients wait for an answer, and the response type each one expects. */
static const struct {
    int requestTag;
    int responseTag;
    int resultCode;
} UnsupportedOperations[] = {
    {LDAP_TAG_MODIFY_REQUEST, LDAP_TAG_MODIFY_RESPONSE, LDAP_RESULT_UNWILLING_TO_PERFORM},
    {LDAP_TAG_ADD_REQUEST, LDAP_TAG_ADD_RESPONSE, LDAP_RESULT_UNWILLING_TO_PERFORM},
    {LDAP_TAG_DELETE_REQUEST, LDAP_TAG_DELETE_RESPONSE, LDAP_RESULT_UNWILLING_TO_PERFORM},
    {LDAP_TAG_MODIFY_DN_REQUEST, LDAP_TAG_MODIFY_DN_RESPONSE, LDAP_RESULT_UNWILLING_TO_PERFORM},
    {LDAP_TAG_COMPARE_REQUEST, LDAP_TAG_COMPARE_RESPONSE, LDAP_RESULT_UNWILLING_TO_PERFORM},
    // An unknown extended operation (StartTLS included) is a protocol error
    // by LDAP's own rules; clients that try StartTLS then go on in the clear.
    {LDAP_TAG_EXTENDED_REQUEST, LDAP_TAG_EXTENDED_RESPONSE, LDAP_RESULT_PROTOCOL_ERROR},
};

int SendResult(Connection *c, int operationTag, int resultCode, const char *errorMessage,
               int messageID, const char *matchedDN) {
    if (!errorMessage) errorMessage = "";
    if (!matchedDN) matchedDN = "";

    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) {
        // Without an encoder the client would wait for ever: end it.
        CloseConnection(c);
        return 1;
    }
    // Registered so that a write failure ending the thread inside
    // QueueOutput or FlushOutput still releases it.
    c->pendingElement = ber;

    int total = -1;
    if (ber_start_seq(ber, LBER_SEQUENCE) != -1 &&
        ber_put_int(ber, messageID, LBER_INTEGER) != -1 &&
        ber_start_seq(ber, (ber_tag_t)operationTag) != -1 &&
        ber_put_enum(ber, resultCode, LBER_ENUMERATED) != -1 &&
        ber_put_ostring(ber, matchedDN, strlen(matchedDN), LBER_OCTETSTRING) != -1 &&
        ber_put_ostring(ber, errorMessage, strlen(errorMessage), LBER_OCTETSTRING) != -1 &&
        ber_put_seq(ber) != -1) {
        total = ber_put_seq(ber);
    }

    struct berval encoded = {0, nullptr};
    if (total <= 0 || ber_flatten2(ber, &encoded, 0) != 0 || (int)encoded.bv_len != total) {
        c->pendingElement = nullptr;
        ber_free(ber, 1);
        CloseConnection(c);
        return 1;
    }

    QueueOutput(c, (const unsigned char *)encoded.bv_val, total);
    FlushOutput(c);

    c->pendingElement = nullptr;
    ber_free(ber, 1);
    return 1;
}

int UnsupportedResponseTag(int requestTag) {
    for (const auto &op : UnsupportedOperations) {
        if (op.requestTag == requestTag) return op.responseTag;
    }
    return 0;
}

int SendUnsupportedResult(Connection *c, int requestTag, int messageID) {
    for (const auto &op : UnsupportedOperations) {
        if (op.requestTag == requestTag) {
            SendResult(c, op.responseTag, op.resultCode, nullptr, messageID, nullptr);
            return 1;
        }
    }
    return 0;
}
