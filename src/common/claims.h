#pragma once
// Tokens and claims: JWT payload decoding, claim text, the client principal.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace corvane {

// Claims of a compact JWT's payload, in payload order; an empty object when
// there are none or the token cannot be read. The signature is not checked.
Json decode_jwt_claims(std::string_view token);

// Text of a claim value: strings as they are, integers as digits, other
// numbers in shortest round-trip form keeping ".0", True/False/None, arrays
// joined by ",".
std::string claim_text(const Json& value);

// The client principal in its header form (base64 of compact JSON), or ""
// when user and email are both empty.
std::string compute_client_principal(std::string_view user, std::string_view email,
                                     std::string_view auth_typ, std::string_view name_typ,
                                     std::string_view id_token = "");

// Decodes a client principal header value; absent on any failure.
std::optional<Json> decode_principal(std::string_view value);

}  // namespace corvane
