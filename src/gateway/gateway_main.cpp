// The gateway mode: settings, the listener, TLS, then serving forever.
#include "gateway/gateway_main.h"

#include <csignal>
#include <memory>

#include "common/console.h"
#include "common/settings.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/listener.h"
#include "gateway/upstream_relay.h"

namespace corvane {

int gateway_main(const std::vector<std::string>& args) {
  // A client that goes away mid-write must surface as EPIPE on that
  // connection, not as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);

  ConfigArg config_arg = parse_config_arg(args);
  if (config_arg.missing_value) {
    print_err("[app] ERROR: --config expects a path");
    return 2;
  }
  const std::string config_path =
      config_arg.path && !config_arg.path->empty() ? *config_arg.path : "config.toml";
  SettingsMap file;
  try {
    file = load_settings_file(config_path);
  } catch (const ConfigError& e) {
    print_err(e.what());
    return 1;
  }
  try {
    install_gateway_config(resolve_gateway_config(LayeredSettings(std::move(file))));
  } catch (const GatewaySettingsError& e) {
    print_err(e.what());
    return 1;
  }
  const GatewayConfig& config = gateway_config();
  try {
    // The upstream trust is loaded once, before listening, so that an
    // unreadable SSL_CA_BUNDLE stops the gateway instead of failing every
    // relayed request.
    init_upstream_ssl_contexts();
  } catch (const std::exception& e) {
    print_err(std::string("[app] ERROR: cannot load the upstream TLS trust (SSL_CA_BUNDLE): ") +
              e.what());
    return 1;
  }

  auto port = parse_int(config.SITE_PORT);
  if (!port || *port < 0 || *port > 65535) {
    print_err("[app] ERROR: SITE_PORT must be a decimal port number, got '" + config.SITE_PORT +
              "'");
    return 1;
  }

  std::string error;
  auto listener = Listener::open(static_cast<int>(*port), error);
  if (!listener) {
    print_err("[app] ERROR: cannot listen on port " + std::to_string(*port) + ": " + error +
              " \u2014 is another Corvane Emulator (or a stale instance) still running?");
    return 1;
  }

  std::unique_ptr<net::TlsServerContext> tls;
  if (config.TLS_ENABLED) {
    try {
      tls = std::make_unique<net::TlsServerContext>(config.TLS_CERT_FILE, config.TLS_KEY_FILE,
                                                    config.HTTP20_ENABLED);
    } catch (const std::exception& e) {
      print_err(std::string("[app] ERROR: Failed to load TLS certificate: ") + e.what());
      return 1;
    }
  }
  const std::string suffix = config.HTTP20_ENABLED ? " (HTTP/2 enabled)" : "";
  print_out(std::string("[app] Listening on ") + (tls ? "https" : "http") +
            "://0.0.0.0:" + std::to_string(*port) + suffix);
  listener->serve(tls.get(), config.HTTP20_ENABLED);
}

}  // namespace corvane
