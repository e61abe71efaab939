#pragma once
// The sign-in page (/.auth/login/select) and the icons of its buttons.

#include <string>
#include <string_view>

#include "gateway/gateway_config.h"

namespace corvane {

// Base address of the Simple Icons CDN; an icon is "<base>/<slug>".
inline constexpr std::string_view SIMPLEICONS_CDN_BASE = "https://cdn.simpleicons.org";

// The generic icon: an identity card drawn as an inline line icon.
inline constexpr std::string_view IDP_ICON_GENERIC =
    "<svg class=\"icon\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#6366f1\" "
    "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">"
    "<rect x=\"2\" y=\"5\" width=\"20\" height=\"14\" rx=\"2\"/>"
    "<circle cx=\"8\" cy=\"12\" r=\"2.5\"/>"
    "<line x1=\"13\" y1=\"10\" x2=\"17\" y2=\"10\"/>"
    "<line x1=\"13\" y1=\"14\" x2=\"17\" y2=\"14\"/></svg>";

// The Simple Icons slug of an IdP kind; "" when the kind has none.
std::string_view kind_simple_icon(std::string_view kind);

// True for a Simple Icons slug: one or more of a-z, 0-9 and "-".
bool is_simpleicons_slug(std::string_view text);

// The icon image element for an image address (HTML-escaped into src).
std::string icon_img(std::string_view src);

// The icon markup of one sign-in button for `idp` under the configured icon
// mode: "" in text mode, the generic icon in generic mode, else the IdP's
// configured icon (URL or slug) or the icon of its kind.
std::string _idp_icon_html(const GatewayConfig& cfg, std::string_view idp);
std::string _idp_icon_html(std::string_view idp);

// The whole sign-in page: one button per listed IdP, each leading to
// "/.auth/login/<idp>?post_login_redirect_uri=<encoded_rd>". `encoded_rd` is
// already in return-path encoding.
std::string login_select_page(const GatewayConfig& cfg, std::string_view encoded_rd);

}  // namespace corvane
