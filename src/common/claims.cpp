/*
 * Turns an identity token and user fields into a client-principal header value, and reads such
 * values back. decode_jwt_claims splits a compact token, base64url-decodes its middle part and
 * parses it through ClaimsBuilder, so claims keep payload order and oversized integers keep their
 * digits. compute_client_principal turns each claim into a typ/val pair through claim_text, or
 * builds the pairs from user and email when the token yields nothing, then base64-encodes the
 * compact JSON. decode_principal undoes only the outer base64 and JSON layers.
 */
#include "common/claims.h"

#include "common/encoding.h"
#include "common/settings.h"
#include "common/text.h"

namespace corvane {

namespace {

// The document builder of the JSON reader, except that an integer too large
// for 64 bits keeps its digits as text instead of becoming a rounded double:
// a claim's text is the digits it was written with (RFC 8259 section 6 lets
// numbers exceed what the reader can represent).
class ClaimsBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit ClaimsBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  // The reader calls this for any number it did not store as an integer; a lexeme with no ".", "e"
  // or "E" can only be an integer beyond 64 bits, so it is stored as a string of its digits, sign
  // included, and claim_text later returns those digits unchanged.
  bool number_float(Json::number_float_t value, const Json::string_t& lexeme) {
    if (lexeme.find_first_of(".eE") == Json::string_t::npos) {
      Json::string_t digits = lexeme;
      return Base::string(digits);
    }
    return Base::number_float(value, lexeme);
  }
};

}  // namespace

Json decode_jwt_claims(std::string_view token) {
  Json empty = Json::object();
  if (token.empty()) return empty;
  std::vector<std::string> parts = split(token, '.');
  // Anything but exactly two dots gives the empty object, so "a.b" and "a.b.c.d" both fail here.
  if (parts.size() != 3) return empty;
  // Compact tokens drop base64 padding and decode64 fails on an unfinished group, so the payload
  // is padded to a multiple of four; a length of 4k+1 still fails, since one symbol followed by
  // padding is rejected.
  std::string payload = parts[1];
  while (payload.size() % 4 != 0) payload.push_back('=');
  std::optional<std::string> bytes = base64url_decode(payload);
  if (!bytes || !is_valid_utf8(*bytes)) return empty;
  Json parsed;
  ClaimsBuilder builder(parsed);
  // Strict parsing rejects text after the value; the builder was made with allow_exceptions false,
  // so errors show up in the return value and is_errored instead of being thrown.
  const bool ok = Json::sax_parse(*bytes, &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // Valid JSON that is not an object, such as an array, also gives the empty object, so callers
  // only need to test for emptiness.
  if (!ok || builder.is_errored() || !parsed.is_object()) return empty;
  return parsed;
}

std::string claim_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      // Booleans and null are spelled True, False and None rather than in JSON's lower-case form.
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_float(value.get<double>());
    // Arrays flatten recursively with "," and no brackets, so [1,[2,"a"]] gives "1,2,a" and an
    // empty array gives "".
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        out += claim_text(item);
      }
      return out;
    }
    default:
      // An object inside a claim keeps its JSON text.
      return json_compact(value);
  }
}

std::string compute_client_principal(std::string_view user, std::string_view email,
                                     std::string_view auth_typ, std::string_view name_typ,
                                     std::string_view id_token) {
  if (user.empty() && email.empty()) return "";
  std::string name(email.empty() ? user : email);
  Json claims = Json::array();
  Json token_claims = decode_jwt_claims(id_token);
  // An unreadable token and a payload of "{}" both reach the fallback branch, because
  // decode_jwt_claims returns an empty object for both.
  if (!token_claims.empty()) {
    for (auto it = token_claims.begin(); it != token_claims.end(); ++it) {
      Json entry = Json::object();
      entry["typ"] = it.key();
      entry["val"] = claim_text(it.value());
      claims.push_back(std::move(entry));
    }
  } else {
    auto add = [&](std::string_view typ, std::string_view val) {
      Json entry = Json::object();
      entry["typ"] = std::string(typ);
      entry["val"] = std::string(val);
      claims.push_back(std::move(entry));
    };
    // In the fallback, user goes under name_typ and email under "emails", each only when
    // non-empty; "name" is always added and prefers email, so user "u" with email "e@x" gives
    // three claims, the last with value "e@x".
    if (!user.empty()) add(name_typ, user);
    if (!email.empty()) add("emails", email);
    add("name", name);
  }
  Json principal = Json::object();
  principal["auth_typ"] = std::string(auth_typ);
  principal["name_typ"] = std::string(name_typ);
  principal["role_typ"] = "roles";
  principal["claims"] = std::move(claims);
  // The result uses standard, padded base64, not the URL-safe alphabet the token was read with.
  return base64_encode(json_compact(principal));
}

// Any base64, UTF-8 or JSON failure gives nullopt; unlike decode_jwt_claims, a JSON value that is
// not an object is returned as it is.
std::optional<Json> decode_principal(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::optional<std::string> bytes = base64_decode(value);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  Json parsed = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace corvane
