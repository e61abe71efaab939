/*
 * Parses the launcher's command line into LauncherOptions in the style of common option parsers.
 * classify turns each word into an option (exact name, "--name=value", long-name prefix, or short
 * flag with glued text), a positional word or an unknown one. parse_launcher_args walks the words
 * in order: it expands bundled short flags, takes values inline or from the next word, and
 * collects everything else as unrecognized. Help ends parsing at once, and the first option error
 * ends it with a message. Unrecognized words are reported together only after the whole line is
 * read, and since no positionals are accepted, every positional word lands in that error.
 */
#include "launcher/launcher_options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// Options by meaning; OPTION_NAMES maps several spellings onto one value.
enum class Opt { help, verbose, config, app_upstream };

struct OptionName {
  std::string_view text;
  Opt opt;
};

// Each long name has a different letter after "--", so a typed prefix such as "--c" can match at
// most one entry.
constexpr std::array<OptionName, 6> OPTION_NAMES{{{"-h", Opt::help},
                                                  {"--help", Opt::help},
                                                  {"--verbose", Opt::verbose},
                                                  {"-v", Opt::verbose},
                                                  {"--config", Opt::config},
                                                  {"--app-upstream", Opt::app_upstream}}};

// Only --config and --app-upstream take a value; -v and -h never do, which the bundling loop
// relies on.
bool takes_value(Opt opt) {
  return opt == Opt::config || opt == Opt::app_upstream;
}

// The spelling used in error messages, e.g. "argument --config: expected one argument".
std::string_view display_name(Opt opt) {
  switch (opt) {
    case Opt::help:
      return "-h/--help";
    case Opt::verbose:
      return "--verbose/-v";
    case Opt::config:
      return "--config";
    case Opt::app_upstream:
      return "--app-upstream";
  }
  return "";
}

// Exact, case-sensitive match against every spelling; "-V" or "--Help" give nullopt.
std::optional<Opt> exact(std::string_view name) {
  for (const auto& o : OPTION_NAMES) {
    if (o.text == name) return o.opt;
  }
  return std::nullopt;
}

// "-5", "-1.5" and ".5"-like numbers: with no option that looks like a
// negative number, such words are values, never options.
bool is_negative_number(std::string_view arg) {
  // Traces: "-5" and "-1.5" are numbers; "-.5" is too, since the empty whole part passes the digit
  // test; "-1." is not because its fraction is empty; "-" is too short.
  if (arg.size() < 2 || arg.front() != '-') return false;
  const std::string_view rest = arg.substr(1);
  const auto dot = rest.find('.');
  const std::string_view whole = rest.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos) return digits(whole);
  return !frac.empty() && digits(whole) && digits(frac);
}

// One word of the command line as the parser reads it.
struct Word {
  enum Kind { positional, option, unknown } kind = positional;
  Opt opt = Opt::help;
  std::optional<std::string> inline_value;  // after "=", or glued to a short flag
  // Also set for every long-prefix match even without "=", which keeps such words out of the
  // short-flag bundling loop.
  bool after_equals = false;
};

// Classifies a word the way common option parsers do: exact names, then
// "--name=value", then unambiguous prefixes of the long names ("--verb"),
// then a short flag with more text glued to it ("-vv"). The long names share
// no prefix beyond "--", so every abbreviation is unambiguous.
Word classify(std::string_view arg) {
  Word w;
  // A word not starting with '-', or "-" alone, stays positional.
  if (arg.size() < 2 || arg.front() != '-') return w;
  if (auto o = exact(arg)) {
    w.kind = Word::option;
    w.opt = *o;
    return w;
  }
  const auto eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  auto take = [&](Opt opt, std::optional<std::string> value, bool after_equals) {
    w.kind = Word::option;
    w.opt = opt;
    w.inline_value = std::move(value);
    w.after_equals = after_equals;
    return w;
  };
  const std::optional<std::string> after_eq =
      eq == std::string_view::npos ? std::nullopt
                                   : std::optional<std::string>(std::string(arg.substr(eq + 1)));
  if (after_eq) {
    // An exact name before the first "=" takes the rest as value, which may be empty or hold more
    // "="; "-v=1" also ends here, as verbose with value "1", which the parser rejects.
    if (auto o = exact(name)) return take(*o, after_eq, true);
  }
  // Prefix match against the long names: "--app=x" gives app_upstream with "x", "--verb" gives
  // verbose with no value; "--" alone fails the length test.
  if (name.starts_with("--") && name.size() > 2) {
    for (const auto& o : OPTION_NAMES) {
      if (o.text.starts_with("--") && o.text.starts_with(name)) return take(o.opt, after_eq, true);
    }
  } else if (!name.starts_with("--")) {
    // Short flag with glued text: "-vv" gives verbose with inline "v", "-hx" gives help with
    // inline "x".
    if (auto o = exact(arg.substr(0, 2))) return take(*o, std::string(arg.substr(2)), false);
  }
  // Dash-words that look like negative numbers or contain a space stay positional so an option can
  // take them as its value, e.g. "--config -5"; any other unmatched dash-word is unknown.
  if (is_negative_number(arg) || arg.find(' ') != std::string_view::npos) return w;
  w.kind = Word::unknown;
  return w;
}

}  // namespace

std::string launcher_usage() {
  return "usage: corvane [-h] [--config PATH] [--verbose] [--app-upstream URL]";
}

std::string launcher_help() {
  return launcher_usage() +
         "\n\n"
         "Corvane Emulator\n"
         "\n"
         "options:\n"
         "  -h, --help          show this help message and exit\n"
         "  --config PATH       Path to config.toml\n"
         "  --verbose, -v       Print all resolved configuration values (secrets masked)\n"
         "  --app-upstream URL  Override APP_UPSTREAM (e.g. http://localhost:3000)";
}

ParsedCommandLine parse_launcher_args(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is a separator; later ones are kept as positional words.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    // After the separator every word is positional, even "-v".
    Word w = only_positionals ? Word{} : classify(arg);
    if (w.kind == Word::positional || w.kind == Word::unknown) {
      // Positional and unknown words are gathered for one "unrecognized arguments" message, and
      // parsing continues so later options still apply.
      unrecognized.push_back(arg);
      continue;
    }
    // Bundled short flags: "-vv", "-vh". No short option takes a value.
    while (!w.after_equals && !takes_value(w.opt) && w.opt != Opt::help && w.inline_value &&
           !w.inline_value->empty()) {
      // Trace "-vvx": inline "vx"; "-v" matches, so verbose is set and inline becomes "x"; "-x"
      // matches nothing, so the loop stops and "x" is rejected below. "-vh" instead switches to
      // help.
      const std::optional<Opt> next = exact("-" + w.inline_value->substr(0, 1));
      if (!next) break;
      parsed.options.verbose = true;  // the flag just passed is -v
      w.opt = *next;
      w.inline_value = w.inline_value->substr(1);
    }
    // Help returns at once, dropping any unrecognized words gathered so far and all later words.
    if (w.opt == Opt::help) {
      parsed.help = true;
      return parsed;
    }
    if (!takes_value(w.opt)) {
      // An empty glued remainder (left after "-vv" was consumed) is accepted; an explicit "="
      // value, even the empty one in "--verbose=", is rejected.
      if (w.inline_value && (w.after_equals || !w.inline_value->empty())) {
        parsed.error = "argument " + std::string(display_name(w.opt)) +
                       ": ignored explicit argument '" + *w.inline_value + "'";
        return parsed;
      }
      parsed.options.verbose = true;
      continue;
    }
    // A repeated option overwrites its target, so the last value wins.
    std::optional<std::string>& target =
        w.opt == Opt::config ? parsed.options.config : parsed.options.app_upstream;
    if (w.inline_value) {
      target = *w.inline_value;
    } else if (i + 1 < args.size() && args[i + 1] != "--" &&
               classify(args[i + 1]).kind == Word::positional) {
      target = args[++i];
    } else {
      parsed.error = "argument " + std::string(display_name(w.opt)) + ": expected one argument";
      return parsed;
    }
  }
  // e.g. words "a" and "-x" give "unrecognized arguments: a -x".
  if (!unrecognized.empty()) {
    parsed.error = "unrecognized arguments:";
    for (const auto& u : unrecognized) parsed.error += " " + u;
  }
  return parsed;
}

}  // namespace corvane
