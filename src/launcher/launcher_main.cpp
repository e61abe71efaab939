// The launcher: settings, cookie secret, provisioning, plans, then the
// children and their supervision.
#include "launcher/launcher_main.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/console.h"
#include "common/settings.h"
#include "common/text.h"
#include "launcher/config_services.h"
#include "launcher/instance_plans.h"
#include "launcher/launcher_exit.h"
#include "launcher/launcher_options.h"
#include "launcher/platform.h"
#include "launcher/provisioning.h"
#include "launcher/supervisor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// When reading the link fails, the link path itself is returned unchanged.
std::string self_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

// The directory holding bin/oauth2-proxy/: CORVANE_RESOURCE_DIR when set,
// else the directory of the executable. It must be writable.
std::string resource_dir(const std::string& self_exe) {
  // An empty CORVANE_RESOURCE_DIR counts as unset, so the executable's directory is used.
  if (const char* dir = std::getenv("CORVANE_RESOURCE_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  return fs::path(self_exe).parent_path().string();
}

// Case-sensitive prefix test on the merged settings' keys; a single IDP_ key is enough to suppress
// the missing-config warning.
bool has_idp_key(const SettingsMap& env) {
  for (const auto& [key, value] : env.entries()) {
    if (key.starts_with("IDP_")) return true;
  }
  return false;
}

int run_launcher(const LauncherOptions& options) {
  const std::string self_exe = self_executable();
  // An empty --config value also falls back to config.toml, but options.config stays set, so the
  // app child below still gets "--config config.toml".
  const std::string config_file =
      (options.config && !options.config->empty()) ? *options.config : std::string("config.toml");
  std::error_code ec;
  // Checked before loading so the warning below can tell a missing file apart; an error from
  // exists reads as "missing".
  const bool config_exists = fs::exists(config_file, ec);
  SettingsMap file_settings;
  try {
    file_settings = load_settings_file(config_file);
  } catch (const ConfigError& e) {
    // _die throws LauncherExit, so a bad config file ends the run here with status 1, before any
    // download or child.
    _die(e.what());
  }
  SettingsMap env = merge_launcher_env(std::move(file_settings));
  if (!config_exists && !has_idp_key(env)) {
    print_err("[start] WARNING: config file not found and no IDP environment variables set");
  }
  if (options.app_upstream) env.set("APP_UPSTREAM", rstrip_chars(*options.app_upstream, '/'));

  // Runs before the verbose dump and before the launch plans are built from env.
  _ensure_cookie_secret(env, config_file);
  const bool verbose = options.verbose || launcher_bool(env.get("VERBOSE", "false"));
  if (verbose) _print_verbose_config(env, config_file);
  std::string ca_bundle = env.get("SSL_CA_BUNDLE");
  // The config value wins; the process environment is consulted only when the config leaves
  // SSL_CA_BUNDLE empty.
  if (ca_bundle.empty()) ca_bundle = env_lookup("SSL_CA_BUNDLE").value_or("");
  const std::optional<std::string> ca_file = _configure_ssl(ca_bundle);

  const ProvisioningPaths paths{
      (fs::path(resource_dir(self_exe)) / "bin" / "oauth2-proxy" / "oauth2-proxy").string(),
      default_cache_dir(), ca_file};
  std::string platform = env.get("OAUTH2_PROXY_PLATFORM");
  // OAUTH2_PROXY_PLATFORM overrides detection; an empty result makes provisioning stop with an
  // error whenever it must download or use the cache.
  if (platform.empty()) platform = _detect_platform();
  if (auto failure =
          _manage_oauth2_proxy(paths, platform, trim(env.get("OAUTH2_PROXY_VERSION")),
                               launcher_bool(env.get("OAUTH2_PROXY_AUTO_UPDATE", "false")))) {
    // Fatal at this point: no child has been started yet.
    _die("Failed to manage oauth2-proxy: " + *failure);
  }

  // Set up before the first child is started; a no-op on this platform.
  _setup_job_object();
  const LaunchPlans plans = build_launch_plans(env, paths.exe);
  const bool sample_app = launcher_bool(env.get("SAMPLE_APP_ENABLED", "false"));
  const bool instance_logs_to_console =
      launcher_bool(env.get("OAUTH2_PROXY_STANDARD_LOGGING", "false")) ||
      launcher_bool(env.get("OAUTH2_PROXY_AUTH_LOGGING", "false")) ||
      launcher_bool(env.get("OAUTH2_PROXY_REQUEST_LOGGING", "false"));
  const std::string app_upstream = resolved_app_upstream(env);
  const std::string site_port = env.get("SITE_PORT", "8080");
  const std::string sample_app_port = env.get("SAMPLE_APP_PORT", "8081");

  std::string names;
  // Joins with ", ", e.g. names a and b give "a, b"; no IDPs print an empty list.
  for (const auto& n : plans.idp_names) names += (names.empty() ? "" : ", ") + n;
  print_out("[start] Site URL    : " + plans.base_site_url);
  print_out("[start] App upstream: " + app_upstream);
  print_out("[start] IDPs        : " + names);
  if (sample_app)
    print_out("[start] Sample app  : http://localhost:" + sample_app_port + " (internal)");

  Supervisor supervisor(self_exe);
  supervisor.install_signal_handlers();
  // From here on SIGINT/SIGTERM stop the launcher with status 0; a request
  // that arrives while children are being started takes effect before the
  // next start.
  for (const auto& plan : plans.plans) {
    // Checked before each start so a signal received during a slow start stops the sequence before
    // the next child; _shutdown gets 0 for a stop request and 1 when a start fails.
    if (supervisor.stop_requested()) return supervisor._shutdown(0);
    if (!supervisor.start_instance(plan, plans.log_args, instance_logs_to_console))
      return supervisor._shutdown(1);
  }

  if (supervisor.stop_requested()) return supervisor._shutdown(0);
  print_out("[start] Starting app on port " + site_port);
  EnvOverrides gateway_env{{"APP_UPSTREAM", app_upstream}};
  if (verbose) gateway_env.emplace_back("VERBOSE", "true");
  std::vector<std::string> gateway_args;
  // The app child gets --config only when one was given on the command line.
  if (options.config) gateway_args = {"--config", config_file};
  if (!supervisor._spawn_child_mode("app", "--run-app", gateway_env, gateway_args))
    return supervisor._shutdown(1);

  if (sample_app) {
    if (supervisor.stop_requested()) return supervisor._shutdown(0);
    print_out("[start] Starting sample_app on port " + sample_app_port);
    // The sample app starts last, with no extra environment or arguments.
    if (!supervisor._spawn_child_mode("sample_app", "--run-sample-app", {}, {}))
      return supervisor._shutdown(1);
  }
  if (supervisor.stop_requested()) return supervisor._shutdown(0);
  print_out("[start] All processes started. Press Ctrl+C to stop.");
  // The value returned by run becomes the launcher's exit status.
  return supervisor.run();
}

}  // namespace

// Help goes to standard output with status 0; a rejected command line prints usage and the error
// to standard error with status 2; a LauncherExit thrown anywhere in run_launcher is turned into
// its message and code here, while other exceptions pass through.
int launcher_main(const std::vector<std::string>& args) {
  const ParsedCommandLine parsed = parse_launcher_args(args);
  if (parsed.help) {
    print_out(launcher_help());
    return 0;
  }
  if (!parsed.error.empty()) {
    print_err(launcher_usage());
    print_err("corvane: error: " + parsed.error);
    return 2;
  }
  try {
    return run_launcher(parsed.options);
  } catch (const LauncherExit& e) {
    if (!e.message.empty()) print_err("[start] ERROR: " + e.message);
    return e.code;
  }
}

}  // namespace corvane
