/*
 * Builds the HTML sign-in page with one button per configured IdP, and picks the icon for each
 * button. The page is fixed markup (style sheet, padlock, heading) around the buttons. For each
 * button, _idp_icon_html checks the configured icon mode first, then the IdP's own _ICON setting,
 * then its kind through kind_simple_icon, and falls back to the generic icon. URL and slug icons
 * become img elements, pointing at the given address or at the Simple Icons CDN, with the address
 * HTML-escaped by icon_img. The functions read configuration only and keep no state between calls.
 */
#include "gateway/login_page.h"

#include <array>
#include <utility>

#include "common/encoding.h"
#include "common/text.h"

namespace corvane {

namespace {

// Maps an IdP kind to its icon slug. "oidc" and "openid-connect" share one icon.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKindSimpleIcons = {{
    {"google", "google"},
    {"apple", "apple"},
    {"github", "github"},
    {"facebook", "facebook"},
    {"oidc", "openid"},
    {"openid-connect", "openid"},
}};

// A padlock drawn as a line icon, above the heading.
constexpr std::string_view kLockIcon =
    "<svg class=\"lock\" width=\"48\" height=\"48\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"#6366f1\" stroke-width=\"1.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "aria-hidden=\"true\"><rect x=\"4\" y=\"11\" width=\"16\" height=\"10\" rx=\"2\"/>"
    "<path d=\"M8 11V7a4 4 0 0 1 8 0v4\"/><circle cx=\"12\" cy=\"16\" r=\"1\"/></svg>";

// The "text-mode" rule centres the button labels when the icon mode leaves the buttons without
// icons.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;display:flex;align-items:center;justify-content:center;
background:#f0f2f5;color:#111827;
font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
.card{background:#fff;border-radius:16px;box-shadow:0 10px 30px rgba(17,24,39,.08),0 2px 6px rgba(17,24,39,.06);
width:100%;max-width:360px;margin:24px;padding:36px 28px 28px;text-align:center}
.lock{display:block;margin:0 auto 12px}
h1{font-size:22px;font-weight:600;margin:0 0 6px}
.sub{color:#6b7280;font-size:14px;margin:0 0 24px}
.providers{display:flex;flex-direction:column;gap:10px}
.btn{display:flex;align-items:center;gap:12px;width:100%;padding:11px 14px;
border:1.5px solid #e5e7eb;border-radius:10px;background:#fff;color:#111827;
text-decoration:none;font-size:15px;font-weight:500;text-align:left;
transition:background .15s,border-color .15s,box-shadow .15s,transform .15s}
.btn:hover{background:#f9fafb;border-color:#c7cad1;box-shadow:0 4px 12px rgba(17,24,39,.08);transform:translateY(-1px)}
.btn .icon{width:22px;height:22px;flex:0 0 22px}
.btn span{flex:1}
.providers.text-mode .btn{justify-content:center;text-align:center}
)css";

}  // namespace

// A linear, case-sensitive scan. An unknown kind, including "", returns "", and the caller then
// uses the generic icon.
std::string_view kind_simple_icon(std::string_view kind) {
  for (const auto& [k, slug] : kKindSimpleIcons) {
    if (k == kind) return slug;
  }
  return "";
}

// Only lower-case letters pass, so a configured value like "GitHub" is not taken as a slug and
// gets the generic icon.
bool is_simpleicons_slug(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Escaping the address means a quote inside a configured URL cannot end the src attribute early.
std::string icon_img(std::string_view src) {
  return "<img class=\"icon\" src=\"" + html_escape(src) +
         "\" width=\"22\" height=\"22\" alt=\"\">";
}

std::string _idp_icon_html(const GatewayConfig& cfg, std::string_view idp) {
  // Any mode other than "text" and "generic" falls through to the per-IdP icon rules below.
  const std::string& mode = cfg.IDP_SELECT_ICONS;
  if (mode == "text") return "";
  if (mode == "generic") return std::string(IDP_ICON_GENERIC);

  // The setting key is the IdP's prefix plus "_ICON". Its value is trimmed, so a value of blanks
  // only counts as unset.
  std::string icon = trim(cfg.cfg(GatewayConfig::idp_cfg_prefix(idp) + "_ICON"));
  if (!icon.empty()) {
    if (icon.starts_with("http://") || icon.starts_with("https://")) return icon_img(icon);
    if (is_simpleicons_slug(icon)) return icon_img(std::string(SIMPLEICONS_CDN_BASE) + "/" + icon);
    // A value set but neither an http(s) URL nor a slug, such as "My Icon", gets the generic icon
    // rather than being used at all.
    return std::string(IDP_ICON_GENERIC);
  }
  std::string kind = cfg.idp_kind(idp);
  // With no configured kind, idp_default_kind supplies one from the IdP name.
  if (kind.empty()) kind = idp_default_kind(idp);
  std::string_view slug = kind_simple_icon(kind);
  if (slug.empty()) return std::string(IDP_ICON_GENERIC);
  return icon_img(std::string(SIMPLEICONS_CDN_BASE) + "/" + std::string(slug));
}

// Convenience overload that reads the process-wide gateway configuration.
std::string _idp_icon_html(std::string_view idp) {
  return _idp_icon_html(gateway_config(), idp);
}

std::string login_select_page(const GatewayConfig& cfg, std::string_view encoded_rd) {
  std::string buttons;
  for (const std::string& idp : cfg.IDP_LIST) {
    auto name_it = cfg.IDP_DISPLAY_NAMES.find(idp);
    // An IdP without a display name shows its own name on the button.
    const std::string& display = name_it != cfg.IDP_DISPLAY_NAMES.end() ? name_it->second : idp;
    // Names come from the settings; escaping keeps a stray "<" or quote in
    // one from breaking the page, and changes nothing for ordinary names.
    buttons += "<a class=\"btn\" href=\"/.auth/login/";
    buttons += html_escape(idp);
    buttons += "?post_login_redirect_uri=";
    // Inserted as given. The function's contract has it already in return-path encoding.
    buttons += encoded_rd;
    buttons += "\">";
    buttons += _idp_icon_html(cfg, idp);
    buttons += "<span>";
    buttons += html_escape(display);
    buttons += "</span></a>";
  }
  // In text mode the extra class lets the style sheet centre labels that have no icon beside them.
  const char* providers_class =
      cfg.IDP_SELECT_ICONS == "text" ? "providers text-mode" : "providers";

  std::string page;
  // 4096 leaves room for the fixed markup and style sheet, so appending usually needs no
  // reallocation.
  page.reserve(4096 + buttons.size());
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Sign in</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  page += kLockIcon;
  page += "\n<h1>Sign in</h1>\n<p class=\"sub\">Choose a provider to continue</p>\n<div class=\"";
  page += providers_class;
  page += "\">";
  page += buttons;
  page += "</div>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace corvane
