"""The real browser sign-in: headless Chromium, the gateway, oauth2-proxy and
an OpenID Connect provider, none of them simulated by the test."""
import base64
import json
import shutil
from urllib.parse import urlsplit

import pytest

from conftest import ARTIFACTS
from signin_stack import SigninStack, oauth2_proxy_has_version

playwright_api = pytest.importorskip("playwright.sync_api")

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run"]


@pytest.fixture
def browser():
    exe = shutil.which("chromium")
    if not exe:
        pytest.skip("chromium is not installed")
    with playwright_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=exe, headless=True, args=CHROMIUM_FLAGS)
        try:
            yield b
        finally:
            b.close()


@pytest.fixture(params=["direct", "launcher"])
def signin(request, tmp_path):
    """Starts the real stack for a list of (idp, kind): either the gateway in
    front of instances started here, or everything through the launcher."""
    launcher = request.param == "launcher"
    if launcher and not oauth2_proxy_has_version():
        pytest.skip("the built oauth2-proxy does not report its version; the launcher would download one")
    stacks = []

    def start(idps, **settings):
        stack = SigninStack(idps, tmp_path / f"stack{len(stacks)}", launcher=launcher, **settings)
        stacks.append(stack)
        return stack

    yield start
    for s in stacks:
        s.stop()
    for s in stacks:
        s.check_sanitizers()


def decode_principal(value):
    return json.loads(base64.b64decode(value))


def claims_of(principal):
    return {c["typ"]: c["val"] for c in principal["claims"]}


def sign_in_at_provider(page, provider, sub, email, username):
    """Fills the provider's own sign-in form in the browser."""
    page.wait_for_url(provider.issuer + "/authorize*")
    page.fill("#sub", sub)
    page.fill("#email", email)
    page.fill("#preferred_username", username)
    page.click("#signin")


def screenshot(page, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(ARTIFACTS / name), full_page=True)


def test_sign_in_identity_me_refresh_sign_out_and_second_provider(signin, browser, request):
    """tests whether a browser signs in through the select page and a real
    provider, the upstream sees the identity, /.auth/me and /.auth/refresh
    answer for the session, /.auth/logout ends it across all four hops, and
    the second provider then completes a new sign-in."""
    stack = signin([("entra", "microsoft"), ("corp", "oidc")],
                   IDP_CORP_DISPLAY_NAME="Corp SSO", IDP_SELECT_ICONS="generic")
    context = browser.new_context()
    page = context.new_page()

    # An unauthenticated visit is sent to choose a provider.
    page.goto(stack.url + "/orders?page=2")
    page.wait_for_url(stack.url + "/.auth/login/select?post_login_redirect_uri=/orders?page=2")
    buttons = page.locator("a.btn")
    assert buttons.all_inner_texts() == ["Microsoft", "Corp SSO"]
    assert page.title() == "Sign in"
    screenshot(page, f"signin-page-{request.node.callspec.id}.png")

    # Microsoft (entra) -> the provider's form -> back on the page first asked for.
    buttons.nth(0).click()
    sign_in_at_provider(page, stack.providers["entra"], "alice-sub", "alice@example.com", "alice")
    page.wait_for_url(stack.url + "/orders?page=2")
    assert page.inner_text("#who") == "Signed in as alice@example.com"
    screenshot(page, f"signed-in-page-{request.node.callspec.id}.png")

    seen = stack.upstream.last("/orders")
    assert seen.target == "/orders?page=2"
    assert seen.header("X-MS-CLIENT-PRINCIPAL-IDP") == "aad"
    assert seen.header("X-MS-CLIENT-PRINCIPAL-NAME") == "alice@example.com"
    assert seen.header("X-MS-CLIENT-PRINCIPAL-ID") == "alice-sub"
    id_token = seen.header("X-MS-TOKEN-AAD-ID-TOKEN")
    assert id_token and id_token.count(".") == 2
    assert seen.header("X-MS-TOKEN-AAD-ACCESS-TOKEN")
    principal = decode_principal(seen.header("X-MS-CLIENT-PRINCIPAL"))
    assert (principal["auth_typ"], principal["name_typ"], principal["role_typ"]) == (
        "aad", "preferred_username", "roles")
    claims = claims_of(principal)
    assert claims["sub"] == "alice-sub"
    assert claims["email"] == "alice@example.com"
    assert claims["preferred_username"] == "alice"
    assert claims["iss"] == stack.providers["entra"].issuer
    assert claims["email_verified"] == "True"

    # /.auth/me and /.auth/refresh answer for the browser's session.
    me = context.request.get(stack.url + "/.auth/me")
    assert me.status == 200
    [entry] = me.json()
    assert list(entry) == ["provider_name", "user_id", "user_claims", "access_token", "id_token",
                           "expires_on", "refresh_token"]
    assert entry["provider_name"] == "aad"
    assert entry["user_id"] == "alice-sub"
    assert entry["id_token"] == id_token
    assert {c["typ"]: c["val"] for c in entry["user_claims"]}["preferred_username"] == "alice"
    assert entry["expires_on"].endswith("Z") and entry["refresh_token"] is None
    assert context.request.get(stack.url + "/.auth/refresh", max_redirects=0).status == 200

    # Sign-out: gateway -> instance sign_out -> provider_logout bridge ->
    # the provider's logout endpoint -> back to the site, whose next visit
    # must sign in again (two providers, no choice left: the select page).
    page.goto(stack.url + "/.auth/logout")
    page.wait_for_url(stack.url + "/.auth/login/select?post_login_redirect_uri=/")
    assert stack.providers["entra"].logouts() == [f"http://127.0.0.1:{stack.gateway_port}/"]
    names = {c["name"] for c in context.cookies()}
    assert "_oauth2_proxy_entra" not in names and "corvane_idp" not in names
    assert context.request.get(stack.url + "/.auth/me").json() == []
    assert context.request.get(stack.url + "/.auth/refresh", max_redirects=0).status == 401

    # The second provider completes a sign-in of its own.
    page.locator("a.btn", has_text="Corp SSO").click()
    sign_in_at_provider(page, stack.providers["corp"], "bob-sub", "bob@corp.example", "bob")
    page.wait_for_url(stack.url + "/")
    assert page.inner_text("#who") == "Signed in as bob@corp.example"
    seen = stack.upstream.last("/")
    assert seen.header("X-MS-CLIENT-PRINCIPAL-IDP") == "oidc"
    principal = decode_principal(seen.header("X-MS-CLIENT-PRINCIPAL"))
    assert principal["name_typ"] == "sub"
    assert claims_of(principal)["sub"] == "bob-sub"
    assert context.request.get(stack.url + "/.auth/me").json()[0]["provider_name"] == "oidc"
    context.close()


def test_single_provider_goes_straight_to_the_provider(signin, browser):
    """tests whether with one provider the browser skips the select page, and
    after sign-out the next visit lands on the provider's sign-in form again."""
    stack = signin([("entra", "microsoft")])
    provider = stack.providers["entra"]
    context = browser.new_context()
    page = context.new_page()

    page.goto(stack.url + "/a%20b?x=1")
    sign_in_at_provider(page, provider, "carol-sub", "carol@example.com", "carol")
    page.wait_for_url(stack.url + "/a%20b?x=1")
    assert stack.upstream.last("/a").target == "/a%20b?x=1"
    assert any(c["name"] == "corvane_idp" and c["value"] == "entra" for c in context.cookies())

    page.goto(stack.url + "/.auth/logout?post_logout_redirect_uri=/bye")
    # Back on the site at /bye, which is protected again: straight to the form.
    page.wait_for_url(provider.issuer + "/authorize*")
    assert provider.logouts() == [f"http://127.0.0.1:{stack.gateway_port}/bye"]
    rd = urlsplit(page.url).query
    assert "state=" in rd
    context.close()
