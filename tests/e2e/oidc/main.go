// corvane-test-oidc: a loopback OpenID Connect provider for end-to-end tests.
//
// It serves oauth2-proxy's mockoidc (discovery, token, userinfo, JWKS under
// /oidc) behind a sign-in form, and adds two small endpoints for the tests:
//
//	GET  /oidc/authorize a sign-in form where the test types the user; its
//	                     submission queues that user and runs mockoidc's
//	                     authorization step
//	POST /admin/users    queue the user that the next sign-in returns (JSON
//	                     body) and skip the form for that sign-in
//	GET  /admin/logouts  the post_logout_redirect_uri values the provider saw
//	GET  /oidc/logout    an RP-initiated logout endpoint that sends the
//	                     browser on to post_logout_redirect_uri
//
// When it listens it prints one line "issuer <url>" on standard output.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"html/template"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"

	"github.com/oauth2-proxy/mockoidc"
)

type queuedUser struct {
	Subject           string   `json:"sub"`
	Email             string   `json:"email"`
	EmailVerified     bool     `json:"email_verified"`
	PreferredUsername string   `json:"preferred_username"`
	Groups            []string `json:"groups"`
}

type provider struct {
	oidc *mockoidc.MockOIDC

	// mockoidc's session store is a plain map; one lock serialises every
	// request so that concurrent browser and proxy calls cannot race on it.
	mu      sync.Mutex
	logouts []string
	queued  int // users queued through /admin/users and not yet used
}

var signInPage = template.Must(template.New("signin").Parse(`<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Test identity provider</title>
<style>body{font-family:sans-serif;background:#1f2937;color:#f9fafb;display:flex;justify-content:center;padding-top:60px}
form{background:#374151;padding:24px 28px;border-radius:8px;display:grid;gap:10px;min-width:300px}
input{padding:6px}</style></head>
<body><form method="get" action="{{.Action}}">
<h1>Test identity provider</h1>
{{range $k, $v := .Params}}{{range $v}}<input type="hidden" name="{{$k}}" value="{{.}}">{{end}}{{end}}
<label>Subject <input id="sub" name="login_sub" required></label>
<label>Email <input id="email" name="login_email"></label>
<label>Preferred user name <input id="preferred_username" name="login_preferred_username"></label>
<label>Groups (comma-separated) <input id="groups" name="login_groups"></label>
<button id="signin" type="submit" name="login" value="1">Sign in</button>
</form></body></html>
`))

// authorize shows the sign-in form; its submission (login=1) queues the
// typed user and hands over to mockoidc, which redirects to the client.
func (p *provider) authorize(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	switch {
	case q.Get("login") == "1":
		var groups []string
		for _, g := range strings.Split(q.Get("login_groups"), ",") {
			if g = strings.TrimSpace(g); g != "" {
				groups = append(groups, g)
			}
		}
		p.oidc.QueueUser(&mockoidc.MockUser{
			Subject:           q.Get("login_sub"),
			Email:             q.Get("login_email"),
			EmailVerified:     true,
			PreferredUsername: q.Get("login_preferred_username"),
			Groups:            groups,
		})
	case p.queued > 0:
		p.queued--
	default:
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		_ = signInPage.Execute(w, map[string]any{"Action": r.URL.Path, "Params": q})
		return
	}
	p.oidc.Authorize(w, r)
}

func (p *provider) serialised(h http.HandlerFunc) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		p.mu.Lock()
		defer p.mu.Unlock()
		h(w, r)
	}
}

func (p *provider) queueUser(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "POST only", http.StatusMethodNotAllowed)
		return
	}
	var u queuedUser
	if err := json.NewDecoder(r.Body).Decode(&u); err != nil || u.Subject == "" {
		http.Error(w, "a JSON body with at least \"sub\" is required", http.StatusBadRequest)
		return
	}
	p.oidc.QueueUser(&mockoidc.MockUser{
		Subject:           u.Subject,
		Email:             u.Email,
		EmailVerified:     u.EmailVerified,
		PreferredUsername: u.PreferredUsername,
		Groups:            u.Groups,
	})
	p.queued++
	w.WriteHeader(http.StatusNoContent)
}

func (p *provider) listLogouts(w http.ResponseWriter, _ *http.Request) {
	w.Header().Set("Content-Type", "application/json")
	list := p.logouts
	if list == nil {
		list = []string{}
	}
	_ = json.NewEncoder(w).Encode(list)
}

func (p *provider) logout(w http.ResponseWriter, r *http.Request) {
	back := r.URL.Query().Get("post_logout_redirect_uri")
	p.logouts = append(p.logouts, back)
	if back == "" {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		fmt.Fprintln(w, "signed out")
		return
	}
	http.Redirect(w, r, back, http.StatusFound)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	clientID := flag.String("client-id", "corvane-test-client", "the only client id accepted")
	clientSecret := flag.String("client-secret", "corvane-test-secret", "that client's secret")
	flag.Parse()

	m, err := mockoidc.NewServer(nil)
	if err != nil {
		log.Fatal(err)
	}
	m.ClientID = *clientID
	m.ClientSecret = *clientSecret

	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		log.Fatal(err)
	}
	p := &provider{oidc: m}
	mux := http.NewServeMux()
	mux.HandleFunc(mockoidc.AuthorizationEndpoint, p.serialised(p.authorize))
	mux.HandleFunc(mockoidc.TokenEndpoint, p.serialised(m.Token))
	mux.HandleFunc(mockoidc.UserinfoEndpoint, p.serialised(m.Userinfo))
	mux.HandleFunc(mockoidc.JWKSEndpoint, p.serialised(m.JWKS))
	mux.HandleFunc(mockoidc.DiscoveryEndpoint, p.serialised(m.Discovery))
	mux.HandleFunc("/oidc/logout", p.serialised(p.logout))
	mux.HandleFunc("/admin/users", p.serialised(p.queueUser))
	mux.HandleFunc("/admin/logouts", p.serialised(p.listLogouts))

	// mockoidc derives its issuer from Server.Addr; we serve the listener
	// ourselves so that the extra endpoints share the port.
	m.Server = &http.Server{Addr: ln.Addr().String(), Handler: mux}
	fmt.Fprintf(os.Stdout, "issuer %s\n", m.Issuer())
	if err := m.Server.Serve(ln); err != nil && err != http.ErrServerClosed {
		log.Fatal(err)
	}
}
