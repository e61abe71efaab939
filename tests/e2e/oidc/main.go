// corvane-test-oidc: a loopback OpenID Connect provider for end-to-end tests.
//
// It serves oauth2-proxy's mockoidc (discovery, authorize, token, userinfo,
// JWKS under /oidc) and adds three small endpoints for the tests:
//
//	POST /admin/users   queue the user that the next sign-in returns (JSON body)
//	GET  /admin/logouts the post_logout_redirect_uri values the provider saw
//	GET  /oidc/logout   an RP-initiated logout endpoint that sends the browser
//	                    on to post_logout_redirect_uri
//
// When it listens it prints one line "issuer <url>" on standard output.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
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
	mux.HandleFunc(mockoidc.AuthorizationEndpoint, p.serialised(m.Authorize))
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
