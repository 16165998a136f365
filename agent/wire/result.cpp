// LDAPResult-shaped responses: the BindResponse and SearchResultDone that end
// the operations the agent performs, and the refusals of those it does not.
#include "wire/result.h"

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

/* Encodes an LDAPResult-shaped response into a new element: LDAPMessage,
 * messageID, the operation with resultCode, matchedDN and errorMessage,
 * then (for an ExtendedResponse) responseName and responseValue when given.
 * Returns the element with the whole message flattened into *encoded, or
 * null when it could not be built. */
static BerElement *EncodeResult(int operationTag, int resultCode, const char *errorMessage,
                                int messageID, const char *matchedDN, const char *responseName,
                                const unsigned char *value, int valueLength, struct berval *encoded,
                                const char *controlType = nullptr,
                                const unsigned char *controlValue = nullptr,
                                int controlValueLength = 0) {
    if (!errorMessage) errorMessage = "";
    if (!matchedDN) matchedDN = "";
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) return nullptr;
    int ok = ber_start_seq(ber, LBER_SEQUENCE) != -1 &&
             ber_put_int(ber, messageID, LBER_INTEGER) != -1 &&
             ber_start_seq(ber, (ber_tag_t)operationTag) != -1 &&
             ber_put_enum(ber, resultCode, LBER_ENUMERATED) != -1 &&
             ber_put_ostring(ber, matchedDN, strlen(matchedDN), LBER_OCTETSTRING) != -1 &&
             ber_put_ostring(ber, errorMessage, strlen(errorMessage), LBER_OCTETSTRING) != -1;
    if (ok && responseName) {
        ok = ber_put_ostring(ber, responseName, strlen(responseName), LDAP_TAG_RESPONSE_NAME) != -1;
    }
    if (ok && value) {
        ok = ber_put_ostring(ber, (const char *)value, (ber_len_t)valueLength,
                             LDAP_TAG_RESPONSE_VALUE) != -1;
    }
    ok = ok && ber_put_seq(ber) != -1;
    // The response's one control: [0] SEQUENCE OF Control.
    if (ok && controlType) {
        ok = ber_start_seq(ber, LDAP_TAG_MESSAGE_CONTROLS) != -1 &&
             ber_start_seq(ber, LBER_SEQUENCE) != -1 &&
             ber_put_ostring(ber, controlType, strlen(controlType), LBER_OCTETSTRING) != -1 &&
             ber_put_ostring(ber, (const char *)controlValue, (ber_len_t)controlValueLength,
                             LBER_OCTETSTRING) != -1 &&
             ber_put_seq(ber) != -1 && ber_put_seq(ber) != -1;
    }
    int total = -1;
    if (ok) total = ber_put_seq(ber);
    encoded->bv_len = 0;
    encoded->bv_val = nullptr;
    if (total <= 0 || ber_flatten2(ber, encoded, 0) != 0 || (int)encoded->bv_len != total) {
        ber_free(ber, 1);
        return nullptr;
    }
    return ber;
}

/* Queues the encoded response, writes out everything pending and frees the
 * element.  The element is registered on the connection meanwhile, so that
 * a write failure ending the thread inside QueueOutput or FlushOutput still
 * releases it. */
static int SendEncoded(Connection *c, BerElement *ber, const struct berval *encoded) {
    if (!ber) {
        // Without an encoder the client would wait for ever: end it.
        CloseConnection(c);
        return 1;
    }
    c->pendingElement = ber;
    QueueOutput(c, (const unsigned char *)encoded->bv_val, (int)encoded->bv_len);
    FlushOutput(c);
    c->pendingElement = nullptr;
    ber_free(ber, 1);
    return 1;
}

int SendResult(Connection *c, int operationTag, int resultCode, const char *errorMessage,
               int messageID, const char *matchedDN) {
    struct berval encoded;
    BerElement *ber = EncodeResult(operationTag, resultCode, errorMessage, messageID, matchedDN,
                                   nullptr, nullptr, 0, &encoded);
    return SendEncoded(c, ber, &encoded);
}

int SendExtendedResponse(Connection *c, int messageID, int resultCode, const char *errorMessage,
                         const char *responseName, const unsigned char *value, int valueLength) {
    struct berval encoded;
    BerElement *ber = EncodeResult(LDAP_TAG_EXTENDED_RESPONSE, resultCode, errorMessage, messageID,
                                   nullptr, responseName, value, valueLength, &encoded);
    return SendEncoded(c, ber, &encoded);
}

int SendResultWithControl(Connection *c, int operationTag, int resultCode, const char *errorMessage,
                          int messageID, const char *controlType, const unsigned char *controlValue,
                          int controlValueLength) {
    struct berval encoded;
    BerElement *ber =
        EncodeResult(operationTag, resultCode, errorMessage, messageID, nullptr, nullptr, nullptr,
                     0, &encoded, controlType, controlValue, controlValueLength);
    return SendEncoded(c, ber, &encoded);
}

int SendNoticeOfDisconnection(Connection *c, int resultCode, const char *errorMessage) {
    // Unsolicited: message ID 0, and the notice's own name.
    return SendExtendedResponse(c, 0, resultCode, errorMessage, LDAP_OID_NOTICE_OF_DISCONNECTION,
                                nullptr, 0);
}

int ResponseTagFor(int requestTag) {
    if (requestTag == LDAP_TAG_BIND_REQUEST) return LDAP_TAG_BIND_RESPONSE;
    if (requestTag == LDAP_TAG_SEARCH_REQUEST) return LDAP_TAG_SEARCH_DONE;
    return UnsupportedResponseTag(requestTag);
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
